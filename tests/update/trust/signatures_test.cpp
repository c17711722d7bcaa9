// Where a signature is verified: Ed25519 known answers computed elsewhere (RFC 8032's first test
// vector; a signature of this format's pre-authentication encoding made with Python's
// cryptography package from a fixed seed), then the count of a role's keys and its threshold
// against documents signed by the signing command's library.
#include "trust/signatures.h"

#include <gtest/gtest.h>

#include "repository.h"
#include "support/captured_log.h"
#include "trust/error.h"

namespace {

using namespace update;
using trust::error::Code;
using namespace trust_test;  // Pub, Repository, SignWith

template <size_t N>
std::array<uint8_t, N> Hex(const char* text) {
  std::array<uint8_t, N> out{};
  EXPECT_TRUE(trust::FromHex(text, out)) << text;
  return out;
}

TEST(TrustSignaturesTest, Rfc8032FirstVector) {
  const auto key = Hex<32>("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  const auto sig = Hex<64>(
      "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701c"
      "f9b46bd25bf5f0595bbe24655141438e7a100b");
  EXPECT_TRUE(trust::VerifyEd25519(key, sig, ""));
  EXPECT_FALSE(trust::VerifyEd25519(key, sig, std::string(1, '\0')));
  auto flipped = sig;
  flipped[63] ^= 0x01;
  EXPECT_FALSE(trust::VerifyEd25519(key, flipped, ""));
}

// Seed 00 01 .. 1f; payload {"type":"release","version":7} (its encoding and key ID are checked
// in crypto_test.cpp).
TEST(TrustSignaturesTest, PaeSignatureFromAnIndependentSigner) {
  const std::string payload = R"({"type":"release","version":7})";
  const auto key = Hex<32>("03a107bff3ce10be1d70dd18e74bc09967e4d6309ba50d5f1ddc8664125531b8");
  const auto sig = Hex<64>(
      "68dd4782adf7fd1b5d288a421499fc4c325d0de6570c1eca54d239ad2d0235e8d4ea7fa1ae368e1c6d953e40f2"
      "8f4106663b66ce8c3613727e4dd1c1a45b0505");
  EXPECT_TRUE(trust::VerifyEd25519(key, sig, trust::Pae(payload)));
  // The signature covers the encoding, not the bare payload.
  EXPECT_FALSE(trust::VerifyEd25519(key, sig, payload));
}

// A threshold counts distinct keys that the role lists: the same key twice is one, a key of
// another role or a stranger's counts nothing and is named in the refusal's line.
TEST(TrustSignaturesTest, ThresholdCountsDistinctListedKeys) {
  Repository repo;
  auto second = signer::GenerateKey();
  const auto root_text = signer::RootText(
      1, repo.now + 365 * Repository::kDay, {{Pub(repo.root_key)}, 1},
      {{Pub(repo.release_key), Pub(second)}, 2}, {{Pub(repo.response_key)}, 1});
  trust::Root root;
  std::error_code ec;
  trust::ParseRoot(root_text, root, ec);
  ASSERT_FALSE(ec) << test_support::LogText();
  const std::string response_id = trust::ShortID(trust::KeyIDOf(Pub(repo.response_key)));
  struct Case {
    const char* name;
    std::vector<const signer::Key*> signers;
    bool accepted;
    uint32_t valid;
    std::string not_counted;
  } cases[] = {
      {"one of two", {&repo.release_key}, false, 1, "none"},
      {"the same key twice", {&repo.release_key, &repo.release_key}, false, 1, "none"},
      {"both", {&repo.release_key, &second}, true, 2, ""},
      {"both and a stranger's", {&repo.response_key, &repo.release_key, &second}, true, 2, ""},
      {"one and another role's", {&repo.response_key, &repo.release_key}, false, 1, response_id},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::ClearLog();
    const auto doc = SignWith(repo.ReleaseText(), c.signers);
    EXPECT_EQ(trust::CountSignatures(doc, root, root.release).valid, c.valid);
    ec.clear();
    EXPECT_EQ(trust::MeetsThreshold(doc, root, root.release, "release document", "release", ec),
              c.accepted);
    EXPECT_EQ(!ec, c.accepted) << ec.message() << test_support::LogText();
    if (c.accepted) {
      EXPECT_TRUE(test_support::LoggedLines().empty()) << test_support::LogText();
    } else {
      EXPECT_EQ(ec, trust::error::make_error_code(Code::threshold));
      EXPECT_TRUE(test_support::Logged(
          3, "signatures",
          "Refused release document: " + std::to_string(c.valid) +
              " of 2 signatures of the release keys of root version 1 (not counted: key " +
              c.not_counted + ")"))
          << test_support::LogText();
    }
  }
  // A second signature by a key already counted is neither counted nor named.
  EXPECT_TRUE(trust::CountSignatures(SignWith(repo.ReleaseText(),
                                              {&repo.release_key, &repo.release_key}),
                                     root, root.release)
                  .stray.empty());
}

// A signature by a listed key that is not valid for the payload (the payload changed after
// signing) counts nothing and is named.
TEST(TrustSignaturesTest, ABadSignatureOfAListedKeyIsNamed) {
  Repository repo;
  trust::Root root;
  std::error_code ec;
  trust::ParseRoot(repo.RootText(1, repo.root_key), root, ec);
  ASSERT_FALSE(ec) << test_support::LogText();
  auto doc = repo.Release();
  doc.payload += " ";
  const trust::SignatureCount count = trust::CountSignatures(doc, root, root.release);
  EXPECT_EQ(count.valid, 0u);
  ASSERT_EQ(count.stray.size(), 1u);
  EXPECT_EQ(count.stray[0], trust::KeyIDOf(Pub(repo.release_key)));
}

}  // namespace
