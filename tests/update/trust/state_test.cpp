// The trust state's text: what StateText makes reads back whole and has the form the file keeps
// (the root's envelope in hex, the release version, the response time in UTC), and a text that
// is no state of this form, member by member, is refused.
#include "trust/state.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/captured_log.h"
#include "support/trust_state_sample.h"
#include "trust/crypto.h"

namespace {

using namespace update::trust;

TrustState Sample() { return test_support::SampleTrustState(); }

std::string RootHex(const std::vector<SignedDocument>& documents) {
  Envelope envelope;
  envelope.documents = documents;
  const std::string bytes = WriteEnvelope(envelope);
  return ToHex(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

// `hex` with its first letter in capital.
std::string Capital(std::string hex) {
  const size_t letter = hex.find_first_of("abcdef");
  if (letter != std::string::npos) hex[letter] = static_cast<char>(hex[letter] - 'a' + 'A');
  return hex;
}

TEST(TrustStateText, ReadsBackWhole) {
  // The time as Python's datetime writes 1797000000 in UTC.
  EXPECT_EQ(StateText(Sample()), R"({"root":")" + RootHex({Sample().root}) +
                                     R"(","release_version":12,"response_time":)"
                                     R"("2026-12-11T14:40:00Z"})");
  TrustState back;
  ASSERT_TRUE(ParseState(StateText(Sample()), back));
  EXPECT_TRUE(back.has_root);
  EXPECT_EQ(back.root.payload, Sample().root.payload);
  ASSERT_EQ(back.root.signatures.size(), 1u);
  EXPECT_EQ(back.root.signatures[0].key_id, Sample().root.signatures[0].key_id);
  EXPECT_EQ(back.root.signatures[0].bytes, Sample().root.signatures[0].bytes);
  EXPECT_EQ(back.release_version, 12u);
  EXPECT_EQ(back.response_time, 1797000000);
}

TEST(TrustStateText, WhatIsNoStateIsRefused) {
  const std::string root = RootHex({Sample().root});
  const auto with = [](const std::string& root_member, const std::string& release,
                       const std::string& time) {
    return "{" + root_member + R"("release_version":)" + release + R"(,"response_time":)" +
           time + "}";
  };
  const std::string good_time = "\"2026-12-11T14:40:00Z\"";
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"no object", "[]"},
      {"no root", with("", "12", good_time)},
      {"a root that is no text", with(R"("root":7,)", "12", good_time)},
      {"a root of odd hex", with(R"("root":")" + root + R"(0",)", "12", good_time)},
      {"a root in capital hex", with(R"("root":")" + Capital(root) + R"(",)", "12", good_time)},
      {"a root that is no envelope", with(R"("root":"00112233",)", "12", good_time)},
      {"two roots in the envelope",
       with(R"("root":")" + RootHex({Sample().root, Sample().root}) + R"(",)", "12", good_time)},
      {"a negative release version", with(R"("root":")" + root + R"(",)", "-1", good_time)},
      {"a release version as text", with(R"("root":")" + root + R"(",)", "\"12\"", good_time)},
      {"a release version past 32 bits", with(R"("root":")" + root + R"(",)", "4294967296",
                                               good_time)},
      {"a time that is no UTC time",
       with(R"("root":")" + root + R"(",)", "12", "\"2026-12-11 14:40:00\"")},
      {"a time as a number", with(R"("root":")" + root + R"(",)", "12", "1797000000")},
      {"no time", R"({"root":")" + root + R"(","release_version":12})"},
  };
  // The table's texts differ from a good one in one member each.
  TrustState good;
  ASSERT_TRUE(ParseState(with(R"("root":")" + root + R"(",)", "12", good_time), good));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TrustState state;
    EXPECT_FALSE(ParseState(c.text, state)) << c.text;
    EXPECT_FALSE(state.has_root);
  }
}

// What the strict reader refuses is named in a line of its own.
TEST(TrustStateText, TheStrictReadersRefusalIsNamed) {
  test_support::ClearLog();
  TrustState state;
  EXPECT_FALSE(ParseState(StateText(Sample()) + " {}", state));
  EXPECT_NE(test_support::LogText().find("Refused trust state: "), std::string::npos)
      << test_support::LogText();
}

}  // namespace
