// Base64, text formatting and splitting, protocol text, bounded copies: pure functions, run on
// the host.
#include <gtest/gtest.h>

#include <iterator>
#include <list>
#include <string>
#include <vector>

#include "base64.h"
#include "string_util.h"
#include "strlcpy.h"

namespace {

TEST(Base64, EncodesTheRfc4648Vectors) {
  const struct {
    const char* in;
    const char* out;
  } vectors[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},
                 {"foo", "Zm9v"},  {"foob", "Zm9vYg=="},  {"fooba", "Zm9vYmE="},
                 {"foobar", "Zm9vYmFy"}, {"abc", "YWJj"}};
  for (const auto& v : vectors) {
    EXPECT_EQ(base64::Encode(v.in), v.out) << v.in;
    // The pointer-and-length overload gives the same text as the string overload.
    EXPECT_EQ(base64::Encode(reinterpret_cast<const unsigned char*>(v.in), strlen(v.in)), v.out);
    EXPECT_EQ(base64::Decode(v.out), v.in) << v.out;
  }
}

TEST(Base64, EncodesEveryByteValueAndRoundTrips) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  const std::string text = base64::Encode(all);
  // 256 bytes make 85 full groups plus one byte, so 86 groups of 4 characters give 344.
  EXPECT_EQ(text.size(), 344u);
  EXPECT_EQ(text.substr(0, 8), "AAECAwQF");
  EXPECT_EQ(text.substr(text.size() - 20), "8/T19vf4+fr7/P3+/w==");
  EXPECT_EQ(base64::Decode(text), all);
  for (size_t len = 0; len < 10; ++len) {
    const std::string part = all.substr(250 - len, len);
    // For len 4: (4 + 2) / 3 * 4 = 8, two groups with the last one padded.
    EXPECT_EQ(base64::Encode(part).size(), (len + 2) / 3 * 4);
    EXPECT_EQ(base64::Decode(base64::Encode(part)), part);
  }
  // A user:password pair for Basic authorization.
  EXPECT_EQ(base64::Encode("Aladdin:open sesame"), "QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
}

TEST(Base64, DecoderRefusesBadLengthsAndCharacters) {
  // Refused inputs: lengths that are not a multiple of 4, spaces, line breaks, carriage returns,
  // characters outside the standard alphabet (including '-' and '_'), and a trailing newline.
  const char* refused[] = {"Zm9vY",     "Zm9",       "Z",         "Zm9v Zm9v", "Zm9v\nYmFy",
                           "Zm9vYm!y",  "Zm9vYmF\r", "Zm9v-_==", "Zm9vYmFy\n"};
  for (const char* text : refused) EXPECT_EQ(base64::Decode(text), "") << text;
  // Also when the bad character comes after groups that decoded.
  EXPECT_EQ(base64::Decode(std::string("Zm9vZm9vZm9v*A==")), "");
  // With an explicit length of 8, the NUL is inside the text and is refused like any other bad
  // character.
  EXPECT_EQ(base64::Decode(std::string("Zm9v\0Ymy", 8)), "");
  EXPECT_EQ(base64::Decode(""), "");
  // A null pointer with length 0 gives empty text.
  EXPECT_EQ(base64::Decode(nullptr, 0), "");
}

TEST(Base64, DecoderAcceptsPaddingAnywhere) {
  // Padding inside the text does not end decoding.
  EXPECT_EQ(base64::Decode("QQ==QQ=="), "AA");
  EXPECT_EQ(base64::Decode("YQ==YWI=YWJj"), "aababc");
  // The unused low bits before padding are not checked.
  EXPECT_EQ(base64::Decode("YR=="), "a");
  EXPECT_EQ(base64::Decode("YWJ="), "ab");
  // Padding as the earlier character of a produced byte reads as 63.
  EXPECT_EQ(base64::Decode("=A=="), std::string(1, static_cast<char>(0xfc)));
  EXPECT_EQ(base64::Decode("A=A="), "\xf0");
  EXPECT_EQ(base64::Decode("AA=A"), std::string("\x00\xc0", 2));
  // Padding alone produces no bytes.
  EXPECT_EQ(base64::Decode("===="), "");
  // Here '=' reads as 63 and the rest as 0, so the 24 bits 111111 followed by 18 zeros give the
  // bytes 0xfc, 0x00, 0x00.
  EXPECT_EQ(base64::Decode("=AAA"), std::string("\xfc\x00\x00", 3));
}

TEST(StringPrintf, FormatsIntoANewText) {
  EXPECT_EQ(base::StringPrintf("/proc/%d/environ", 1234), "/proc/1234/environ");
  EXPECT_EQ(base::StringPrintf("%s", ""), "");
  EXPECT_EQ(base::StringPrintf("%c%c", 'a', '\0'), std::string("a\0", 2));
}

TEST(StringPrintf, LengthsAroundTheStackBuffer) {
  for (int len : {1022, 1023, 1024, 1025, 5000, 1 << 20}) {
    // %*d pads the 7 on the left with spaces up to the width. The widths sit around 1024 and far
    // beyond it.
    const std::string s = base::StringPrintf("%*d", len, 7);
    ASSERT_EQ(s.size(), static_cast<size_t>(len));
    EXPECT_EQ(s.back(), '7');
    EXPECT_EQ(s.find_first_not_of(' '), static_cast<size_t>(len - 1));
  }
}

TEST(StringAppendF, AppendsAndStopsPast32MiB) {
  std::string dst = "head:";
  base::StringAppendF(&dst, "%d-%s", 42, "x");
  EXPECT_EQ(dst, "head:42-x");
  // This appends 2000 characters in one call, well past short appends.
  const std::string big = base::StringPrintf("%*d", 2000, 1);
  base::StringAppendF(&dst, "%s", big.c_str());
  EXPECT_EQ(dst, "head:42-x" + big);

  // 32 MiB of output needs a 32 MiB + 1 buffer: refused, the text unchanged.
  const std::string before = dst;
  base::StringAppendF(&dst, "%*d", 32 * 1024 * 1024, 1);
  EXPECT_EQ(dst, before);
  // One byte less fits exactly.
  base::StringAppendF(&dst, "%*d", 32 * 1024 * 1024 - 1, 1);
  EXPECT_EQ(dst.size(), before.size() + 32 * 1024 * 1024 - 1);
}

TEST(Split, EmitsEveryPieceButATrailingEmptyOne) {
  const struct {
    const char* text;
    std::vector<std::string> pieces;
  } cases[] = {
      {"a,b,", {"a", "b"}},
      {",a", {"", "a"}},
      {"a,,b", {"a", "", "b"}},
      {"", {}},
      {",", {""}},
      {",,", {"", ""}},
      {"abc", {"abc"}},
      {"a\nb,c", {"a\nb", "c"}},
  };
  // Empty text gives no pieces while "," gives one empty piece; only the empty piece after a final
  // separator is dropped.
  for (const auto& c : cases) EXPECT_EQ(base::split(c.text, ','), c.pieces) << c.text;

  std::list<std::string> out;
  // The iterator overload writes pieces through any output iterator, here a list's back inserter.
  base::split("x|y", '|', std::back_inserter(out));
  EXPECT_EQ(out, (std::list<std::string>{"x", "y"}));
}

TEST(ProtocolText, NamesCompareWithoutCaseAndValuesLoseTheirBlanks) {
  EXPECT_TRUE(base::EqualNoCase("Content-Length", "content-LENGTH"));
  EXPECT_TRUE(base::EqualNoCase("", ""));
  EXPECT_FALSE(base::EqualNoCase("Retry-After", "Retry-After "));
  EXPECT_FALSE(base::EqualNoCase("Basic", "Basik"));
  // Only ASCII letters have a case here, whatever the locale: Latin-1 'Ä' and 'ä' differ, and
  // '@' and '[' sit just outside 'A'..'Z'.
  EXPECT_FALSE(base::EqualNoCase("\xc4", "\xe4"));
  EXPECT_FALSE(base::EqualNoCase("@[", "`{"));
  // AsciiLower is constexpr, so this check runs at compile time.
  static_assert(base::AsciiLower('Z') == 'z' && base::AsciiLower('z') == 'z');

  const struct {
    const char* in;
    const char* out;
  } trims[] = {{" \t 7 \t", "7"}, {"a b", "a b"}, {" \t ", ""}, {"", ""}, {"\r5\n", "\r5\n"}};
  for (const auto& t : trims) EXPECT_EQ(base::Trimmed(t.in), t.out) << t.in;
}

TEST(Strlcpy, CopiesWhatFitsAndReturnsTheSourceLength) {
  char buf[40];
  const std::string s39(39, 'a'), s40(40, 'b');
  // The return value is the source length. A result of 40, at or above the buffer size, shows the
  // copy was cut to 39 characters.
  EXPECT_EQ(strlcpy(buf, s39.c_str(), sizeof buf), 39u);
  EXPECT_EQ(std::string(buf), s39);
  EXPECT_EQ(strlcpy(buf, s40.c_str(), sizeof buf), 40u);
  EXPECT_EQ(std::string(buf), s40.substr(0, 39));

  char guard[4] = {'x', 'x', 'x', 'x'};
  // Size 0 writes nothing and size 1 writes only the terminator; both still return 5.
  EXPECT_EQ(strlcpy(guard, "hello", 0), 5u);
  EXPECT_EQ(guard[0], 'x');
  EXPECT_EQ(strlcpy(guard, "hello", 1), 5u);
  EXPECT_EQ(guard[0], '\0');
  EXPECT_EQ(guard[1], 'x');
}

TEST(Strlcat, AppendsWithinTheTotalSize) {
  char buf[8] = "abc";
  EXPECT_EQ(strlcat(buf, "de", sizeof buf), 5u);
  EXPECT_STREQ(buf, "abcde");
  // The total would be 5 + 5 = 10, beyond the size of 8, so only "fg" fit before the terminator.
  EXPECT_EQ(strlcat(buf, "fghij", sizeof buf), 10u);
  EXPECT_STREQ(buf, "abcdefg");
  EXPECT_EQ(strlcat(buf, "z", sizeof buf), 8u);  // full: nothing appended
  EXPECT_STREQ(buf, "abcdefg");
  char empty[4] = "";
  // An empty destination takes the whole "xyz" when it fits with its terminator.
  EXPECT_EQ(strlcat(empty, "xyz", sizeof empty), 3u);
  EXPECT_STREQ(empty, "xyz");
}

}  // namespace
