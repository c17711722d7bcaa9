#include "kzo/params.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kzo/error.h"
#include "support/captured_log.h"
#include "support/heap_peak.h"

namespace update::kzo {
namespace {

using Map = Params::Map;

std::error_code Protocol(error::Code e) { return make_error_code(e); }

struct PlainCase {
  const char* name;
  std::string text;
  Map expected;
  std::error_code error;
};

TEST(ParamsTest, ParsePlainCases) {
  const std::error_code ok;
  const std::error_code invalid = Protocol(error::Code::invalid_params);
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
    std::error_code ec = Protocol(error::Code::pack_failed);
    params.ParsePlain(c.text, ec);
    EXPECT_EQ(ec, c.error);
    EXPECT_EQ(params.Values(), c.expected);
  }
}

TEST(ParamsTest, ParsePlainSuccessIsSystemCategoryZero) {
  Params params;
  std::error_code ec = Protocol(error::Code::invalid_params);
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
  EXPECT_EQ(ec, Protocol(error::Code::missing_params_ending));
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

// The bounds as a peer meets them, written out: a test that took them from the code would pass
// whatever they were.
constexpr size_t kBound = 64 * 1024;  // longest text taken
constexpr size_t kKept = 64;          // pairs kept of one text

// `count` pairs "k<first>=v", "k<first+1>=v", ... joined by "|", with a "|" after the last.
std::string NumberedPairs(size_t first, size_t count) {
  std::string text;
  for (size_t i = first; i < first + count; ++i) text += "k" + std::to_string(i) + "=v|";
  return text;
}

std::vector<std::string> Warnings() {
  std::vector<std::string> found;
  for (const auto& line : test_support::LoggedLines()) {
    if (line.level == 4) found.push_back(line.message);
  }
  return found;
}

// A text is a peer's: past the bound it is refused whole, before anything of it is copied, and
// the ending is not looked for past the bound either.
TEST(ParamsTest, TextPastTheBoundIsRefused) {
  const std::error_code too_long = std::make_error_code(std::errc::message_size);
  const std::string at_bound = "k=" + std::string(kBound - 2, 'v');
  const struct {
    const char* name;
    std::string text;
    bool plain;
    std::error_code error;
    size_t value_size;
  } cases[] = {
      {.name = "plain at the bound", .text = at_bound, .plain = true, .error = {},
       .value_size = kBound - 2},
      {.name = "plain one past", .text = at_bound + "v", .plain = true, .error = too_long,
       .value_size = 0},
      {.name = "ending right after the bound", .text = at_bound + "\r\n\r\nrest", .plain = false,
       .error = {}, .value_size = kBound - 2},
      {.name = "ending one past the bound", .text = at_bound + "v\r\n\r\n", .plain = false,
       .error = too_long, .value_size = 0},
      {.name = "no ending within the bound, text longer", .text = at_bound + "vvvvv",
       .plain = false, .error = too_long, .value_size = 0},
      {.name = "no ending, text within the bound and its ending", .text = at_bound + "vvvv",
       .plain = false, .error = error::Code::missing_params_ending, .value_size = 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Params params;
    params.Add("stale", "value");
    std::error_code ec;
    if (c.plain) {
      params.ParsePlain(c.text, ec);
    } else {
      params.Parse(c.text, ec);
    }
    EXPECT_EQ(ec, c.error);
    EXPECT_EQ(params.Values().size(), c.value_size == 0 ? 0u : 1u);
    EXPECT_EQ(params.Value("k").size(), c.value_size);
  }
}

// What parsing a text costs stays within a small fixed amount whatever the text holds: the
// texts of parameter objects that are tens of megabytes once inflated cost nothing, one just
// short of ten times the bound is refused as well, and one at the bound costs about its size.
TEST(ParamsTest, HeapPeakStaysSmallWhateverTheText) {
  const std::string ending = "\r\n\r\n";
  const struct {
    const char* name;
    std::string text;
    std::error_code error;
    size_t ceiling;
  } cases[] = {
      {"32,000,000 response item separators",
       "PEER_IP=192.0.2.1|ResponseItem=" + std::string(32000000, '*') + ending,
       std::make_error_code(std::errc::message_size), 0},
      {"4,000,000 pairs", NumberedPairs(0, 4000000) + "x=y" + ending,
       std::make_error_code(std::errc::message_size), 0},
      {"one value just short of ten times the bound", "k=" + std::string(9 * kBound, 'v') + ending,
       std::make_error_code(std::errc::message_size), 0},
      // One value as long as the text may be, the key and a map node beside it.
      {"one value at the bound", "k=" + std::string(kBound - 2, 'v') + ending, {}, kBound + 1024},
      // Each pair kept is a map node with two short texts, 100 bytes or so; more than ten times
      // as many could not stay below this.
      {"pairs filling the text", NumberedPairs(0, 7000) + ending, {},
       kKept * 256 + 4096},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Params params;
    std::error_code ec;
    test_support::HeapPeak peak;
    params.Parse(c.text, ec);
    EXPECT_EQ(ec, c.error);
    EXPECT_LE(peak.Growth(), c.ceiling) << "text of " << c.text.size() << " bytes";
  }
}

// Past a bound on their number, the items of a text are checked as the others are but not kept,
// with one line that counts them: a key past the bound is not taken, not even to replace the
// value of an earlier one.
TEST(ParamsTest, PairsPastTheCountBoundAreDroppedWithOneLine) {
  const struct {
    const char* name;
    std::string text;
    size_t kept;
    size_t dropped;
    std::error_code error;
  } cases[] = {
      {"at the bound", NumberedPairs(0, kKept), kKept, 0, {}},
      {"one past", NumberedPairs(0, kKept + 1), kKept, 1, {}},
      {"filling the text", NumberedPairs(0, 7000), kKept, 7000 - kKept, {}},
      {"a repeated key past the bound", NumberedPairs(0, kKept) + "k0=late", kKept, 1, {}},
      {"a bad item past the bound", NumberedPairs(0, kKept + 3) + "bad|k1=v", kKept, 3,
       error::Code::invalid_params},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::ClearLog();
    Params params;
    std::error_code ec;
    params.ParsePlain(c.text, ec);
    EXPECT_EQ(ec, c.error);
    Map expected;
    for (size_t i = 0; i < c.kept; ++i) expected["k" + std::to_string(i)] = "v";
    EXPECT_EQ(params.Values(), expected);
    const std::vector<std::string> line = {"Dropped parameters past the first " +
                                           std::to_string(kKept) + " of the text: " +
                                           std::to_string(c.dropped)};
    EXPECT_EQ(Warnings(), c.dropped == 0 ? std::vector<std::string>{} : line);
  }
}

}  // namespace
}  // namespace update::kzo
