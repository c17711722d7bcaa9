// Picks the proxy handshake for the configured proxy type and starts it. How its asynchronous
// state is owned: chain.h.
#pragma once

#include <string>
#include <system_error>

#include <asio/ip/tcp.hpp>

#include "attributes.h"
#include "proxy/expiry.h"
#include "proxy/http.h"
#include "proxy/socks4.h"
#include "proxy/socks5.h"
#include "proxy_type.h"

namespace update::proxy {

// Starts the handshake of the proxy's type (1 to 3) for host:port through the proxy's host and
// port; error holds its outcome once the I/O context has run out of work. Any other type fails
// at once: a configuration that names no known proxy is a failed proxied attempt, not a direct
// connection in disguise.
inline void StartHandshake(asio::ip::tcp::socket& socket, const Attributes::Proxy& proxy,
                           const std::string& host, const std::string& port, Expiry& expiry,
                           std::error_code& error) {
  switch (proxy.type) {
    case Type::kHttp:
      http::Start(socket, proxy, host, port, expiry, error);
      return;
    case Type::kSocks4:
      // SOCKS4 sends an empty user ID and no credential, whatever the settings hold.
      socks4::Start(socket, proxy, host, port, expiry, error);
      return;
    case Type::kSocks5:
      socks5::Start(socket, proxy, host, port, expiry, error);
      return;
    default:
      error = std::make_error_code(std::errc::operation_not_supported);
      return;
  }
}

}  // namespace update::proxy
