// Known answers for the primitives, each literal computed elsewhere: this format's
// pre-authentication encoding and a key ID from Python's cryptography package (fixed seed).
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

// Seed 00 01 .. 1f; payload {"type":"release","version":7}. The signature made over this
// encoding is checked in signatures_test.cpp.
TEST(TrustCryptoTest, PaeAndKeyIDFromAnIndependentSigner) {
  const std::string payload = R"({"type":"release","version":7})";
  EXPECT_EQ(Pae(payload),
            "DSSEv1 36 application/vnd.velkarin.update+json 30 " + payload);
  const auto key = Hex<32>("03a107bff3ce10be1d70dd18e74bc09967e4d6309ba50d5f1ddc8664125531b8");
  EXPECT_EQ(ToHex(KeyIDOf(key)),
            "56475aa75463474c0285df5dbf2bcab73da651358839e9b77481b2eab107708c");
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
