// The status line of a proxy's reply to CONNECT: which replies open the tunnel, and the status
// named when one does not.
#include <gtest/gtest.h>

#include <string>

#include "proxy/connect_status.h"

namespace {

using update::proxy::http::ConnectStatus;
using update::proxy::http::TunnelGranted;

struct StatusCase {
  std::string reply;
  int status;    // what the status line reads as; -1 for no status line of HTTP/1.0 or 1.1
  bool granted;
};

TEST(ConnectStatus, StatusLines) {
  const std::vector<StatusCase> cases = {
      // tinyproxy's and Apache's grant, and the usual one.
      {"HTTP/1.0 200 Connection established\r\n\r\n", 200, true},
      {"HTTP/1.1 200 Connection established\r\n\r\n", 200, true},
      // Any 2xx, with any reason phrase or none.
      {"HTTP/1.0 204 No Content\r\n\r\n", 204, true},
      {"HTTP/1.1 299 Whatever\r\n\r\n", 299, true},
      {"HTTP/1.1 201\r\n\r\n", 201, true},
      {"HTTP/1.1 200\n\n", 200, true},
      {"HTTP/1.1 200 \r\n\r\n", 200, true},
      // Statuses outside 2xx are read, and refused.
      {"HTTP/1.1 199 Early\r\n\r\n", 199, false},
      {"HTTP/1.1 300 Multiple Choices\r\n\r\n", 300, false},
      {"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n", 407, false},
      {"HTTP/1.0 500 Internal Error\r\n\r\n", 500, false},
      {"HTTP/1.1 503 Service Unavailable\r\n\r\n", 503, false},
      // Other versions and forms are no status line to go by.
      {"HTTP/2 200\r\n\r\n", -1, false},
      {"HTTP/2.0 200 OK\r\n\r\n", -1, false},
      {"HTTP/1.2 200 OK\r\n\r\n", -1, false},
      {"HTTP/0.9 200 OK\r\n\r\n", -1, false},
      {"http/1.1 200 OK\r\n\r\n", -1, false},
      {"HTTP/1.1  200 OK\r\n\r\n", -1, false},
      {"HTTP/1.1 2000 OK\r\n\r\n", -1, false},
      {"HTTP/1.1 20 OK\r\n\r\n", -1, false},
      {"HTTP/1.1 2x0 OK\r\n\r\n", -1, false},
      {"HTTP/1.1 200OK\r\n\r\n", -1, false},
      {"HTTP/1.1\t200 OK\r\n\r\n", -1, false},
      {" HTTP/1.1 200 OK\r\n\r\n", -1, false},
      {"SSH-2.0-OpenSSH_9.2\r\n\r\n", -1, false},
      // A status line whose end has not come reads as it stands.
      {"HTTP/1.1 200", 200, true},
      {"HTTP/1.1 200\rX: y\r\n\r\n", 200, true},
      {"HTTP/1.1\r\n\r\n", -1, false},
      {"", -1, false},
      {std::string("HTTP/1.1 2\0\0 OK\r\n\r\n", 19), -1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.reply));
    EXPECT_EQ(ConnectStatus(c.reply), c.status);
    EXPECT_EQ(TunnelGranted(ConnectStatus(c.reply)), c.granted);
  }
}

}  // namespace
