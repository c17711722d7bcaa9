// The envelope reader: what it writes reads back, and every prefix, every bound crossed and every
// byte left over is refused without reading past the bytes it was given.
#include "trust/envelope.h"

#include <gtest/gtest.h>

#include "support/captured_log.h"
#include "trust/error.h"

namespace {

using namespace update::trust;

Envelope Sample() {
  Envelope e;
  Signature sig;
  sig.key_id.fill(0x11);
  sig.bytes.fill(0x22);
  e.documents.push_back({R"({"type":"release"})", {sig, sig}});
  e.documents.push_back({R"({"type":"response"})", {}});
  return e;
}

std::string U32(uint32_t v) {
  return std::string{static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                     static_cast<char>(v >> 24)};
}

TEST(TrustEnvelopeTest, WrittenEnvelopeReadsBack) {
  const std::string bytes = WriteEnvelope(Sample());
  EXPECT_EQ(bytes.substr(0, 8), "VSE1" + U32(2));
  Envelope read;
  std::error_code ec;
  ReadEnvelope(bytes, 2, read, ec);
  ASSERT_FALSE(ec);
  ASSERT_EQ(read.documents.size(), 2u);
  EXPECT_EQ(read.documents[0].payload, Sample().documents[0].payload);
  ASSERT_EQ(read.documents[0].signatures.size(), 2u);
  EXPECT_EQ(read.documents[0].signatures[1].bytes, Sample().documents[0].signatures[1].bytes);
  EXPECT_TRUE(read.documents[1].signatures.empty());
}

TEST(TrustEnvelopeTest, EveryPrefixIsRefused) {
  const std::string bytes = WriteEnvelope(Sample());
  for (size_t n = 0; n < bytes.size(); ++n) {
    // A copy of exactly n bytes, so that a read past them is seen by the sanitizers.
    const std::string prefix = bytes.substr(0, n);
    Envelope read;
    std::error_code ec;
    ReadEnvelope(prefix, 2, read, ec);
    EXPECT_EQ(ec, error::make_error_code(error::Code::bad_envelope)) << n;
  }
}

TEST(TrustEnvelopeTest, BoundsAndLeftoversAreRefused) {
  const std::string good = WriteEnvelope(Sample());
  const std::string doc = U32(2) + "{}" + U32(0);
  struct Case {
    const char* name;
    std::string bytes;
    const char* line;
  } cases[] = {
      {"a byte after the last document", good + "x", "bytes after the last document"},
      {"wrong magic", "VSE2" + good.substr(4), "no magic"},
      {"one document where two are needed", "VSE1" + U32(1) + doc,
       "document count out of bounds"},
      {"nineteen documents", "VSE1" + U32(19) + doc, "document count out of bounds"},
      {"an empty payload", "VSE1" + U32(2) + U32(0) + U32(0) + doc,
       "payload length out of bounds"},
      {"a payload over 64 KiB", "VSE1" + U32(2) + U32(65537) + std::string(65537, ' ') + U32(0) + doc,
       "payload length out of bounds"},
      {"seventeen signatures", "VSE1" + U32(2) + U32(2) + "{}" + U32(17) +
                                   std::string(17 * 96, 'x') + doc,
       "signature count out of bounds"},
      {"a length that wraps", "VSE1" + U32(2) + U32(0xFFFFFFFF) + doc,
       "payload length out of bounds"},
      {"larger than 2 MiB", std::string((2 << 20) + 1, 'V'), "larger than 2 MiB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::ClearLog();
    Envelope read;
    std::error_code ec;
    ReadEnvelope(c.bytes, 2, read, ec);
    EXPECT_EQ(ec, error::make_error_code(error::Code::bad_envelope));
    EXPECT_NE(test_support::LogText().find(c.line), std::string::npos) << test_support::LogText();
  }
}

// The largest envelope the bounds of its fields allow (18 documents of 64 KiB, 16 signatures
// each) is read whole, and stays far below the 2 MiB bound on the envelope as a whole.
TEST(TrustEnvelopeTest, TheLargestEnvelopeTheFieldsAllowIsRead) {
  Envelope e;
  Signature sig;
  sig.key_id.fill(0x33);
  sig.bytes.fill(0x44);
  for (int i = 0; i < 18; ++i) {
    e.documents.push_back({std::string(65536, static_cast<char>('a' + i)),
                           std::vector<Signature>(16, sig)});
  }
  const std::string bytes = WriteEnvelope(e);
  EXPECT_EQ(bytes.size(), 8u + 18u * (4u + 65536u + 4u + 16u * 96u));
  EXPECT_EQ(bytes.size(), 1207448u);
  EXPECT_LT(bytes.size(), Envelope::kMaxSize);
  Envelope read;
  std::error_code ec;
  ReadEnvelope(bytes, 2, read, ec);
  ASSERT_FALSE(ec) << test_support::LogText();
  ASSERT_EQ(read.documents.size(), 18u);
  EXPECT_EQ(read.documents[17].payload, e.documents[17].payload);
  EXPECT_EQ(read.documents[17].signatures.size(), 16u);
}

}  // namespace
