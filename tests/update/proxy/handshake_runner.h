// Runs one proxy handshake on a private I/O context, as the tunnel selection does.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <system_error>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include "attributes.h"
#include "proxy/expiry.h"

namespace test {

// The settings of a proxy of `type` at host:port, as the configuration gives them.
inline update::Attributes::Proxy ProxySettings(update::proxy::Type type, const std::string& host,
                                               const std::string& port,
                                               const std::string& user = "",
                                               const std::string& password = "") {
  update::Attributes::Proxy proxy;
  proxy.type = type;
  proxy.host = host;
  proxy.port = port;
  proxy.username = user;
  proxy.password = update::Secret(password);
  return proxy;
}

struct Handshake {
  asio::io_context io;
  asio::ip::tcp::socket socket{io};
  std::optional<update::proxy::Expiry> expiry;
  std::error_code error;

  // Starts a handshake through `proxy` to host:port (`start`: a handshake's Start, or
  // proxy::StartHandshake) and runs it to its end, within `limit` as the tunnel selection
  // hands it: a time point for what waits inside a library (a name lookup, a GSS-API step),
  // the socket closed at it. The error it ends with.
  template <typename Start>
  std::error_code Connect(Start start, const update::Attributes::Proxy& proxy,
                          const std::string& host, const std::string& port,
                          std::chrono::seconds limit = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    expiry.emplace(end);
    start(socket, proxy, host, port, *expiry, error);
    Run(end);
    return error;
  }

  // Runs the started chain to its end, closing the socket at `end`.
  void Run(std::chrono::steady_clock::time_point end) {
    io.restart();
    io.run_until(end);
    if (io.stopped()) return;
    expiry->Pass();
    std::error_code ignored;
    socket.close(ignored);
    io.restart();
    io.run();
  }

  // Through an open tunnel to an echoing peer: what comes back for text.
  std::string Echo(const std::string& text) {
    std::error_code ec;
    asio::write(socket, asio::buffer(text), ec);
    if (ec) return "write: " + ec.message();
    std::string back(text.size(), '\0');
    asio::read(socket, asio::buffer(back), ec);
    if (ec) return "read: " + ec.message();
    return back;
  }
};

}  // namespace test
