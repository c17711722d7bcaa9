// The proxy user name and password handed to the handshakes that authenticate (HTTP CONNECT
// and SOCKS5). Made for one connection attempt; it never reaches a log line.
#pragma once

#include <string>

namespace update::proxy {

struct Credential {
  std::string username;
  std::string password;
};

}  // namespace update::proxy
