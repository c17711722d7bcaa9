// Runs one proxy handshake against a peer that plays the fuzzer's bytes as the proxy's replies.
#pragma once

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <system_error>

#include "peer.h"
#include "proxy/credential.h"
#include "proxy/expiry.h"

namespace fuzz {

// `start(socket, proxy_port, expiry, error)` starts the handshake; the I/O context then runs
// until the chain has ended, which it must do on its own (a hang is a finding: -timeout).
// Returns the handshake's outcome.
template <typename Start>
std::error_code Handshake(const std::uint8_t* data, std::size_t size, Start start) {
  static asio::io_context io;
  // A value no step stores: the chain must end by storing its outcome.
  const std::error_code pending(-1, std::generic_category());
  std::error_code error = pending;
  {
    Peer peer(data, size);
    asio::ip::tcp::socket socket(io);
    update::proxy::Expiry expiry;
    start(socket, peer.port(), expiry, error);
    io.restart();
    io.run();
  }
  if (error == pending) std::abort();
  return error;
}

// The same for a handshake that authenticates (HTTP CONNECT, SOCKS5): its Start function asks for
// a tunnel to update.example.test:443 with this credential.
using AuthenticatingStart = void (*)(asio::ip::tcp::socket&, const std::string&, const std::string&,
                                     const std::string&, const std::string&, update::proxy::Credential,
                                     update::proxy::Expiry&, std::error_code&);

inline std::error_code Handshake(const std::uint8_t* data, std::size_t size, AuthenticatingStart start,
                                 const update::proxy::Credential& credential) {
  return Handshake(data, size,
                   [&](asio::ip::tcp::socket& socket, const std::string& port, update::proxy::Expiry& expiry,
                       std::error_code& error) {
                     start(socket, "127.0.0.1", port, "update.example.test", "443", credential, expiry, error);
                   });
}

}  // namespace fuzz
