// The one strict JSON reader: a table of texts through both of its forms (a text read whole, a
// file read through its buffer), each taken or refused for one reason; the nesting bound at 64,
// met and passed, on a thread whose stack a recursive parser would overrun; and the escaping of
// quoted text.
#include "trust/json_reader.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <cstdio>
#include <functional>
#include <string>

#include "c_ptr.h"

namespace {

using namespace update::trust;

std::string Nested(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// What the file form says of `text`, written to a fresh file.
std::string CheckAsFile(const std::string& text, JsonRules rules) {
  const base::FilePtr f(std::tmpfile());
  if (f == nullptr) return "no temporary file";
  const bool written = std::fwrite(text.data(), 1, text.size(), f.get()) == text.size() &&
                       std::fflush(f.get()) == 0 && std::fseek(f.get(), 0, SEEK_SET) == 0;
  return written ? CheckJsonFile(f.get(), rules) : "not written";
}

// Runs `body` on a thread of `stack` bytes: a parser that recursed per level would overrun it.
void OnSmallStack(size_t stack, const std::function<void()>& body) {
  pthread_attr_t attr;
  ASSERT_EQ(0, pthread_attr_init(&attr));
  ASSERT_EQ(0, pthread_attr_setstacksize(&attr, stack));
  pthread_t thread;
  auto run = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  ASSERT_EQ(0, pthread_create(&thread, &attr, run, const_cast<std::function<void()>*>(&body)));
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

struct Case {
  const char* name;
  std::string text;
  const char* why;  // "" when taken; else what the reason says
  bool file_differs = false;  // names are not checked for repeats in a file
};

std::vector<Case> Cases() {
  const std::string big(100000, 'x');  // past the file form's buffer of 64 KiB
  return {
      {"an object", R"({"a":[1,"two",{"b":null}]})", ""},
      {"white space around", " \t\r\n{}\r\n\t ", ""},
      {"a bare value", "7", ""},
      {"nesting at 64", Nested(64), ""},
      {"objects and arrays count alike", std::string(32, '[') + Nested(0) +
                                             [] {
                                               std::string s;
                                               for (int i = 0; i < 32; ++i) s += "{\"k\":";
                                               s += "1";
                                               for (int i = 0; i < 32; ++i) s += "}";
                                               return s;
                                             }() + std::string(32, ']'),
       ""},
      {"nesting at 65", Nested(65), "nested deeper than 64 levels at byte 64"},
      {"1M open arrays", std::string(1 << 20, '['), "nested deeper than 64 levels at byte 64"},
      {"a byte-order mark", "\xEF\xBB\xBF{}", "it begins with a byte-order mark"},
      {"a NUL after the value", std::string("{}\0{", 4), "a NUL byte at byte 2"},
      {"a NUL inside a text", std::string("{\"a\":\"b\0c\"}", 11), "a NUL byte at byte 7"},
      {"a NUL first", std::string("\0{}", 3), "a NUL byte at byte 0"},
      {"bytes after the value", "{} x", "bytes after the JSON value at byte 3"},
      {"a second value", "{}{}", "bytes after the JSON value at byte 2"},
      {"a NUL far in", "[\"" + big + "\"]" + std::string("\0", 1),
       "a NUL byte at byte 100004"},
      {"bytes after a long value", "[\"" + big + "\"] ]", "bytes after the JSON value at byte 100005"},
      {"a long value", "[\"" + big + "\"]\n", ""},
      {"a comment", "{}/**/", "bytes after the JSON value at byte 2"},
      {"a trailing comma", "[1,]", "not JSON: Invalid value. at byte 3"},
      {"cut short", "{\"a\":", "not JSON: "},
      {"empty", "", "not JSON: The document is empty. at byte 0"},
      {"a name twice", R"({"a":1,"a":2})", "a member name appears twice at byte ", true},
      {"a name twice deep inside", R"([{"x":{"a":1,"b":{},"a":2}}])",
       "a member name appears twice at byte ", true},
      {"one name in two objects", R"({"a":{"a":{"b":1}},"b":1})", ""},
      {"not UTF-8", "[\"\xff\"]", "not JSON: Invalid encoding in string. at byte 2"},
  };
}

TEST(TrustJsonReaderTest, TextsAreTakenOrRefusedForOneReason) {
  for (const auto& c : Cases()) {
    SCOPED_TRACE(c.name);
    rapidjson::Document doc;
    const std::string why = ReadJson(c.text, doc);
    if (*c.why == '\0') {
      EXPECT_EQ(why, "");
    } else {
      EXPECT_EQ(why.rfind(c.why, 0), 0u) << why;
    }
    const std::string file_why = CheckAsFile(c.text, {});
    if (c.file_differs) {
      EXPECT_EQ(file_why, "");
    } else {
      EXPECT_EQ(file_why.rfind(c.why, 0), 0u) << file_why;
      if (*c.why == '\0') {
        EXPECT_EQ(file_why, "");
      }
    }
  }
}

TEST(TrustJsonReaderTest, RulesThatMayBeLeftOut) {
  rapidjson::Document doc;
  EXPECT_EQ(ReadJson("[\"\xff\"]", doc, {/*utf8=*/false, /*unique_names=*/true}), "");
  EXPECT_EQ(ReadJson(R"({"a":1,"a":2})", doc, {/*utf8=*/true, /*unique_names=*/false}), "");
  EXPECT_EQ(CheckAsFile("[\"\xff\"]", {/*utf8=*/false, /*unique_names=*/false}), "");
  // The other rules stand whatever is left out.
  EXPECT_EQ(ReadJson(Nested(65), doc, {false, false}), "nested deeper than 64 levels at byte 64");
  EXPECT_EQ(ReadJson("{} x", doc, {false, false}), "bytes after the JSON value at byte 3");
}

TEST(TrustJsonReaderTest, TheValueIsReadWhole) {
  rapidjson::Document doc;
  ASSERT_EQ(ReadJson(R"( {"a":[1,"two"],"b":{"c":true}} )", doc), "");
  ASSERT_TRUE(doc.IsObject());
  EXPECT_EQ(doc["a"][1].GetString(), std::string("two"));
  EXPECT_TRUE(doc["b"]["c"].GetBool());
  // A refused text leaves nothing of an earlier one.
  EXPECT_NE(ReadJson("{} x", doc), "");
  EXPECT_TRUE(doc.IsNull());
}

// No recursion on the thread's stack: deep input on a thread of 256 KiB (room for a sanitizer's
// frames), where a parser that took even a hundred bytes per level of 32,768 levels would overrun
// it.
TEST(TrustJsonReaderTest, DeepInputNeedsNoStack) {
  const std::string open(1 << 20, '[');
  const std::string balanced = Nested(32768);
  std::string why_open, why_balanced, file_why;
  OnSmallStack(256 * 1024, [&] {
    rapidjson::Document doc;
    why_open = ReadJson(open, doc);
    why_balanced = ReadJson(balanced, doc);
  });
  EXPECT_EQ(why_open, "nested deeper than 64 levels at byte 64");
  EXPECT_EQ(why_balanced, "nested deeper than 64 levels at byte 64");
  // (The file form's buffer lives on the heap; its parse is the same.)
  EXPECT_EQ(CheckAsFile(balanced, {}), "nested deeper than 64 levels at byte 64");
}

TEST(TrustJsonReaderTest, QuotedTextIsEscapedNeverCut) {
  const struct {
    std::string text;
    const char* escaped;
  } cases[] = {
      {std::string("release\0tail", 12), "release\\x00tail"},
      {"a \"quoted\" \\ text", "a \\x22quoted\\x22 \\x5c text"},
      {"\x01\x1f\x7f\n", "\\x01\\x1f\\x7f\\x0a"},
      {"caf\xc3\xa9 \xff", "caf\xc3\xa9 \xff"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Escaped(c.text), c.escaped);
}

}  // namespace
