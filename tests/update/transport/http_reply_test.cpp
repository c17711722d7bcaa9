// What the program reads of a reply header: its status code and one named line's value.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "transport/http_reply.h"

namespace {

namespace http_reply = update::http_reply;

TEST(HttpReply, StatusCode) {
  struct Case {
    const char* header;
    int status;
  };
  const Case cases[] = {
      {"HTTP/1.1 429 Too Many Requests\r\n\r\n", 429},
      {"HTTP/1.0 503\r\n\r\n", 503},
      {"HTTP/1.1 200 OK\r\nRetry-After: 5\r\n\r\n", 200},
      {"HTTP/1.1 42 short\r\n\r\n", -1},
      {"HTTP/1.1 4290 long\r\n\r\n", -1},
      {"ICY 200 OK\r\n\r\n", -1},
      {"", -1},
  };
  for (const auto& c : cases) EXPECT_EQ(http_reply::StatusCode(c.header), c.status) << c.header;
  EXPECT_TRUE(http_reply::AsksToWait(429));
  EXPECT_TRUE(http_reply::AsksToWait(503));
  EXPECT_FALSE(http_reply::AsksToWait(500));
  EXPECT_FALSE(http_reply::AsksToWait(200));
}

TEST(HttpReply, NamedValue) {
  struct Case {
    const char* header;
    std::optional<std::string> value;
  };
  const Case cases[] = {
      {"HTTP/1.1 429 x\r\nRetry-After: 3600\r\n\r\n", "3600"},
      {"HTTP/1.1 429 x\r\nretry-after:\t 7 \r\n\r\n", "7"},
      {"HTTP/1.1 429 x\nServer: a\nRETRY-AFTER: Sun, 06 Nov 1994 08:49:37 GMT\n\n",
       "Sun, 06 Nov 1994 08:49:37 GMT"},
      {"HTTP/1.1 429 x\r\nRetry-After: 1\r\nRetry-After: 2\r\n\r\n", "1"},
      // Not a line of the header: in the status line, past the empty line, or another name.
      {"HTTP/1.1 429 Retry-After: 9\r\n\r\n", std::nullopt},
      {"HTTP/1.1 429 x\r\n\r\nRetry-After: 9\r\n", std::nullopt},
      {"HTTP/1.1 429 x\r\nX-Retry-After: 9\r\n\r\n", std::nullopt},
      {"HTTP/1.1 429 x\r\nRetry-After : 9\r\n\r\n", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(http_reply::Value(c.header, "Retry-After"), c.value) << c.header;
  }
}

// The length is read leniently: the first line of that name (any case, at a line start, the
// colon right after the name) gives the first run of digits in it, past whatever precedes them;
// 0 when it holds none. Every line of the header counts, whatever stands before it.
TEST(HttpReply, ContentLength) {
  constexpr std::int32_t kMost = std::numeric_limits<std::int32_t>::max();
  struct Case {
    const char* header;
    std::int32_t length;
  };
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n", 100},
      {"HTTP/1.1 200 OK\r\ncontent-length: 7\r\n\r\n", 7},
      {"HTTP/1.1 200 OK\r\nCONTENT-LENGTH:7\r\n\r\n", 7},
      {"HTTP/1.1 200 OK\nServer: a\nContent-Length:\t 0042 \n\r\n\r\n", 42},
      // Several values, or several lines: the first run of digits of the first line.
      {"HTTP/1.1 200 OK\r\nContent-Length: 12, 13\r\n\r\n", 12},
      {"HTTP/1.1 200 OK\r\nContent-Length: 1 2\r\n\r\n", 1},
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 9\r\n\r\n", 5},
      {"HTTP/1.1 200 OK\r\nContent-Length: none\r\nContent-Length: 9\r\n\r\n", 0},
      // What precedes or follows the digits is passed over.
      {"HTTP/1.1 200 OK\r\nContent-Length: abc12\r\n\r\n", 12},
      {"HTTP/1.1 200 OK\r\nContent-Length: -5\r\n\r\n", 5},
      {"HTTP/1.1 200 OK\r\nContent-Length: +5\r\n\r\n", 5},
      {"HTTP/1.1 200 OK\r\nContent-Length: 12abc\r\n\r\n", 12},
      {"HTTP/1.1 200 OK\r\nContent-Length: 3\r4\r\n\r\n", 3},
      {"HTTP/1.1 200 OK\r\nContent-Length: \r\n\r\n", 0},
      {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", 0},
      // A length beyond the counter's range is its largest value.
      {"HTTP/1.1 200 OK\r\nContent-Length: 2147483647\r\n\r\n", kMost},
      {"HTTP/1.1 200 OK\r\nContent-Length: 2147483648\r\n\r\n", kMost},
      {"HTTP/1.1 200 OK\r\nContent-Length: 000099999999999999999999\r\n\r\n", kMost},
      // Not that line: another name, white space before the name or the colon, none at all.
      {"HTTP/1.1 200 OK\r\n\r\n", 0},
      {"HTTP/1.1 200 OK\r\nX-Content-Length: 5\r\n\r\n", 0},
      {"HTTP/1.1 200 OK\r\nContent-Length-X: 5\r\n\r\n", 0},
      {"HTTP/1.1 200 OK\r\nContent-Length : 5\r\n\r\n", 0},
      {"HTTP/1.1 200 OK\r\n Content-Length: 5\r\n\r\n", 0},
      {"HTTP/1.1 200 Content-Length: 5\r\n\r\n", 0},
      // Only the header's fields count: not the status line, nothing past the first empty line,
      // whatever its line ends (the log shows no more of the header either).
      {"Content-Length: 5\r\n\r\n", 0},
      {"HTTP/1.1 200 OK\n\nContent-Length: 6\r\n\r\n", 0},
      {"HTTP/1.1 200 OK\r\nServer: a\n\r\nContent-Length: 7\r\n\r\n", 0},
      // A lone CR ends no line: what follows it is in the line before.
      {"HTTP/1.1 200 OK\r\nServer: a\rContent-Length: 8\r\n\r\n", 0},
      {"HTTP/1.1 200 OK\r\nContent-Length:\r9\r\n\r\n", 9},
      // A continuation line goes on the field before it.
      {"HTTP/1.1 200 OK\r\nContent-Length:\r\n 10\r\n\r\n", 10},
      {"HTTP/1.1 200 OK\r\nServer: a\r\n Content-Length: 11\r\n\r\n", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(http_reply::ContentLength(c.header), c.length) << c.header;
}

}  // namespace
