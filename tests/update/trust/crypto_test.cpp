// Known answers for the primitives, each literal computed elsewhere: RFC 8032's first Ed25519
// test vector, and a signature of this format's pre-authentication encoding made with Python's
// cryptography package from a fixed seed.
#include "trust/crypto.h"

#include <gtest/gtest.h>

namespace {

using namespace update::trust;

template <size_t N>
std::array<uint8_t, N> Hex(const char* text) {
  std::array<uint8_t, N> out{};
  EXPECT_TRUE(FromHex(text, out)) << text;
  return out;
}

TEST(TrustCryptoTest, Rfc8032FirstVector) {
  const auto key = Hex<32>("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  const auto sig = Hex<64>(
      "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701c"
      "f9b46bd25bf5f0595bbe24655141438e7a100b");
  EXPECT_TRUE(VerifyEd25519(key, sig, ""));
  EXPECT_FALSE(VerifyEd25519(key, sig, std::string(1, '\0')));
  auto flipped = sig;
  flipped[63] ^= 0x01;
  EXPECT_FALSE(VerifyEd25519(key, flipped, ""));
}

// Seed 00 01 .. 1f; payload {"type":"release","version":7}.
TEST(TrustCryptoTest, PaeSignatureFromAnIndependentSigner) {
  const std::string payload = R"({"type":"release","version":7})";
  EXPECT_EQ(Pae(payload),
            "DSSEv1 36 application/vnd.velkarin.update+json 30 " + payload);
  const auto key = Hex<32>("03a107bff3ce10be1d70dd18e74bc09967e4d6309ba50d5f1ddc8664125531b8");
  EXPECT_EQ(ToHex(KeyIDOf(key)),
            "56475aa75463474c0285df5dbf2bcab73da651358839e9b77481b2eab107708c");
  const auto sig = Hex<64>(
      "68dd4782adf7fd1b5d288a421499fc4c325d0de6570c1eca54d239ad2d0235e8d4ea7fa1ae368e1c6d953e40f2"
      "8f4106663b66ce8c3613727e4dd1c1a45b0505");
  EXPECT_TRUE(VerifyEd25519(key, sig, Pae(payload)));
  // The signature covers the encoding, not the bare payload.
  EXPECT_FALSE(VerifyEd25519(key, sig, payload));
}

TEST(TrustCryptoTest, HexIsStrict) {
  std::array<uint8_t, 2> out{};
  struct {
    const char* text;
    bool ok;
  } cases[] = {{"0aff", true}, {"0AFF", false}, {"0af", false}, {"0aff0", false},
               {"0ag0", false}, {"", false}};
  for (const auto& c : cases) EXPECT_EQ(FromHex(c.text, out), c.ok) << c.text;
  ASSERT_TRUE(FromHex("0aff", out));
  EXPECT_EQ(ToHex(out), "0aff");
}

}  // namespace
