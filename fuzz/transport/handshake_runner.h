// Runs one proxy handshake against a peer that plays the fuzzer's bytes as the proxy's replies.
#pragma once

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <system_error>

#include "attributes.h"
#include "peer.h"
#include "proxy/expiry.h"

namespace fuzz {

// `start(socket, proxy_port, expiry, error)` starts the handshake; the I/O context then runs
// until the chain has ended, which it must do on its own (a hang is a finding: -timeout).
// Returns the handshake's outcome; `sent`, when given, receives what the client sent. The peer
// plays the bytes as `play` says.
template <typename Start>
std::error_code Handshake(const std::uint8_t* data, std::size_t size, Start start,
                          std::string* sent = nullptr, Play play = Play::kWhole) {
  static asio::io_context io;
  // A value no step stores: the chain must end by storing its outcome.
  const std::error_code pending(-1, std::generic_category());
  std::error_code error = pending;
  {
    Peer peer(data, size, play);
    asio::ip::tcp::socket socket(io);
    update::proxy::Expiry expiry;
    start(socket, peer.port(), expiry, error);
    io.restart();
    io.run();
  }
  if (sent != nullptr) *sent = Peer::Sent();
  if (error == pending) std::abort();
  return error;
}

// The same for a handshake's Start function: it asks the proxy on 127.0.0.1 for a tunnel to
// `host`:443, with this user name and password.
using ProxyStart = void (*)(asio::ip::tcp::socket&, const update::Attributes::Proxy&, const std::string&,
                            const std::string&, update::proxy::Expiry&, std::error_code&);

inline std::error_code Handshake(const std::uint8_t* data, std::size_t size, ProxyStart start,
                                 const std::string& host, const std::string& user,
                                 const std::string& password, std::string* sent = nullptr,
                                 Play play = Play::kWhole) {
  return Handshake(data, size,
                   [&](asio::ip::tcp::socket& socket, const std::string& port, update::proxy::Expiry& expiry,
                       std::error_code& error) {
                     update::Attributes::Proxy proxy;
                     proxy.host = "127.0.0.1";
                     proxy.port = port;
                     proxy.username = user;
                     proxy.password = update::Secret(password);
                     start(socket, proxy, host, "443", expiry, error);
                   },
                   sent, play);
}

}  // namespace fuzz
