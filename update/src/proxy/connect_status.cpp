#include "proxy/connect_status.h"

namespace update::proxy::http {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

int ConnectStatus(std::string_view reply) {
  // tinyproxy and Apache answer with HTTP/1.0 and most other proxies with HTTP/1.1; both keep
  // the connection as a tunnel once the status is 2xx.
  constexpr std::string_view kVersion = "HTTP/1.";
  constexpr std::size_t kCode = 9;  // "HTTP/1.x "
  if (reply.size() < kCode + 4 || reply.substr(0, kVersion.size()) != kVersion) return -1;
  const char minor = reply[kVersion.size()];
  if ((minor != '0' && minor != '1') || reply[kCode - 1] != ' ') return -1;
  int status = 0;
  for (std::size_t i = kCode; i < kCode + 3; ++i) {
    if (!IsDigit(reply[i])) return -1;
    status = status * 10 + (reply[i] - '0');
  }
  const char after = reply[kCode + 3];
  if (after != ' ' && after != '\r' && after != '\n') return -1;
  return status;
}

}  // namespace update::proxy::http
