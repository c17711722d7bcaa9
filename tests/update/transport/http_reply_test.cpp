// What the program reads of a reply header: its status code and one named line's value.
#include <gtest/gtest.h>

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

}  // namespace
