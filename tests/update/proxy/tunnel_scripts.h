// The scripted peer's part of a handshake that opens a tunnel: JSON steps, each followed by a
// comma, for a script that goes on with what the peer does inside the tunnel.
#pragma once

#include <cstddef>
#include <string>

#include "peer.h"

namespace test {

// HTTP CONNECT: the first request is read whole and answered with a 407 that asks for Basic; the
// second, which carries the credential, is granted.
inline std::string HttpGranted() {
  return "[\"read_until\",\"0d0a0d0a\"],[\"send\",\"" +
         Hex("HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic "
             "realm=\"p\"\r\nContent-Length: 0\r\n\r\n") +
         "\"],[\"read_until\",\"0d0a0d0a\"],[\"send\",\"" +
         Hex("HTTP/1.1 200 Connection established\r\n\r\n") + "\"],";
}

// SOCKS5: of the two methods the greeting offers, the peer picks user name and password, takes
// the client's and accepts them, then grants the connection to a host named by `host_size`
// characters.
inline std::string Socks5Granted(const std::string& user, const std::string& password,
                                 std::size_t host_size) {
  const std::size_t auth_size = 3 + user.size() + password.size();
  return "[\"read\",4],[\"send\",\"0502\"],[\"read\"," + std::to_string(auth_size) +
         "],[\"send\",\"0100\"],[\"read\"," + std::to_string(5 + host_size + 2) +
         "],[\"send\",\"050000017f0000010050\"],";
}

}  // namespace test
