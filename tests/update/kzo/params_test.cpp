#include "kzo/params.h"

#include <gtest/gtest.h>

#include "kzo/error.h"

namespace update::kzo {
namespace {

using Map = Params::Map;

std::error_code Protocol(error::protocol e) { return make_error_code(e); }

struct PlainCase {
  const char* name;
  std::string text;
  Map expected;
  std::error_code error;
};

TEST(ParamsTest, ParsePlainCases) {
  const std::error_code ok;
  const std::error_code invalid = Protocol(error::protocol::invalid_params);
  const PlainCase cases[] = {
      {"empty text has no items", "", {}, ok},
      {"one pair", "a=1", {{"a", "1"}}, ok},
      {"two pairs", "a=1|b=2", {{"a", "1"}, {"b", "2"}}, ok},
      {"trailing bar adds no item", "a=1|", {{"a", "1"}}, ok},
      {"leading bar is an empty item", "|a=1", {}, invalid},
      {"double bar keeps the first pair", "a=1||b=2", {{"a", "1"}}, invalid},
      {"lone bar is an empty item", "|", {}, invalid},
      {"two trailing bars", "a=1||", {{"a", "1"}}, invalid},
      {"key alone", "key", {}, invalid},
      {"key alone after a pair", "a=1|key|b=2", {{"a", "1"}}, invalid},
      {"empty key", "=v", {{"", "v"}}, ok},
      {"empty value", "k=", {{"k", ""}}, ok},
      {"lone equals sign", "=", {{"", ""}}, ok},
      {"value holds further equals signs", "k=a=b==", {{"k", "a=b=="}}, ok},
      {"duplicate key keeps the second value", "k=1|j=0|k=2", {{"k", "2"}, {"j", "0"}}, ok},
      {"nothing is trimmed", " k = v \r\n|\nx=\r", {{" k ", " v \r\n"}, {"\nx", "\r"}}, ok},
      {"line ending is not special", "a=1\r\n\r\nb=2", {{"a", "1\r\n\r\nb=2"}}, ok},
      {"zero bytes are plain bytes", std::string("a\0=b\0", 5), {{std::string("a\0", 2), std::string("b\0", 2)}}, ok},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Params params;
    params.Add("stale", "value");
    std::error_code ec = Protocol(error::protocol::pack_failed);
    params.ParsePlain(c.text, ec);
    EXPECT_EQ(ec, c.error);
    EXPECT_EQ(params.Values(), c.expected);
  }
}

TEST(ParamsTest, ParsePlainSuccessIsSystemCategoryZero) {
  Params params;
  std::error_code ec = Protocol(error::protocol::invalid_params);
  params.ParsePlain("a=b", ec);
  EXPECT_EQ(ec.value(), 0);
  EXPECT_EQ(&ec.category(), &std::system_category());
}

TEST(ParamsTest, InvalidParamsCode) {
  Params params;
  std::error_code ec;
  params.ParsePlain("x", ec);
  EXPECT_EQ(ec.value(), 11);
  EXPECT_STREQ(ec.category().name(), "protocol");
  EXPECT_EQ(ec.message(), "invalid package parameters");
}

struct ParseCase {
  const char* name;
  std::string text;
  Map expected;
  int error;
};

TEST(ParamsTest, ParseCases) {
  const ParseCase cases[] = {
      {"ending alone", "\r\n\r\n", {}, 0},
      {"no ending", "a=1", {}, 10},
      {"single CRLF is no ending", "a=1\r\n", {}, 10},
      {"text after the ending is ignored", "a=1|b=2\r\n\r\nc=3", {{"a", "1"}, {"b", "2"}}, 0},
      {"first ending counts", "a=1\r\n\r\nb=2\r\n\r\n", {{"a", "1"}}, 0},
      {"bad item before the ending", "a=1|x\r\n\r\n", {{"a", "1"}}, 11},
      {"empty map then garbage", "\r\n\r\n|||", {}, 0},
      {"CR LF inside a value", "a=1\r\nb\r\n\r\n", {{"a", "1\r\nb"}}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Params params;
    params.Add("stale", "value");
    std::error_code ec;
    params.Parse(c.text, ec);
    EXPECT_EQ(ec.value(), c.error);
    if (c.error != 0) {
      EXPECT_EQ(&ec.category(), &error::protocol_category());
    }
    EXPECT_EQ(params.Values(), c.expected);
  }
}

TEST(ParamsTest, MissingEndingCode) {
  Params params;
  std::error_code ec;
  params.Parse("a=1", ec);
  EXPECT_EQ(ec, Protocol(error::protocol::missing_params_ending));
  EXPECT_EQ(ec.message(), "missing package parameter line ending");
}

TEST(ParamsTest, TextOfEmptyMap) { EXPECT_EQ(Params().Text(), "\r\n\r\n"); }

TEST(ParamsTest, TextJoinsPairsInMapOrder) {
  Params params;
  params.Add("Protocol", "2.0");
  params.Add("Persistent", "false");
  params.Add("Persistent", "true");
  const std::string text = params.Text();
  EXPECT_TRUE(text == "Protocol=2.0|Persistent=true\r\n\r\n" ||
              text == "Persistent=true|Protocol=2.0\r\n\r\n")
      << text;
}

TEST(ParamsTest, TextRoundTrip) {
  Params params;
  params.Add("Protocol", "2.0");
  params.Add("", "empty key");
  params.Add("empty value", "");
  params.Add("value=with=equals", "");  // a key with "=" is the exception: see below
  params.Add("spaces ", " \r\n ");
  params.Add("ResponseItem", "a:1*b:2");
  Params copy;
  std::error_code ec;
  copy.Parse(params.Text(), ec);
  ASSERT_FALSE(ec);
  Map expected = params.Values();
  expected.erase("value=with=equals");
  expected["value"] = "with=equals=";
  EXPECT_EQ(copy.Values(), expected);
}

TEST(ParamsTest, UnescapedSeparatorsDoNotReadBack) {
  Params params;
  params.Add("k", "a|b=c");
  EXPECT_EQ(params.Text(), "k=a|b=c\r\n\r\n");
  Params copy;
  std::error_code ec;
  copy.Parse(params.Text(), ec);
  ASSERT_FALSE(ec);
  EXPECT_EQ(copy.Values(), (Map{{"k", "a"}, {"b", "c"}}));
}

TEST(ParamsTest, ValueOfAbsentAndEmpty) {
  Params params;
  params.Add("PEER_IP", "");
  params.Add("Key", "v");
  EXPECT_EQ(params.Value("PEER_IP"), "");
  EXPECT_EQ(params.Value("missing"), "");
  EXPECT_EQ(params.Value("key"), "");  // case-sensitive
  EXPECT_EQ(params.Value("Key"), "v");
  EXPECT_EQ(params.Values().size(), 2u);
}

}  // namespace
}  // namespace update::kzo
