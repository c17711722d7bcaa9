// Picks the proxy handshake for a configured proxy type and starts it.
//
// How the asynchronous state of the connection code is owned, one way per kind of operation:
// - A handshake (http.h, socks4.h, socks5.h) and the direct connection's resolution (none.h) are
//   chains with one operation pending at a time. Their state is one heap object, `Core`, held by
//   a unique_ptr that the completion handler of the pending operation owns and hands to the next
//   step (chain.h); a step that ends the chain, failing or not, stores the outcome in the
//   caller's error_code and returns, and the state goes with its handler. Each file declares its
//   steps in `Core` and defines them after `Start`, in the order they run.
// - A timed connect attempt (timed_connect.h) has two operations pending at once, the connect and
//   the timer that bounds it: both handlers share its state (shared_ptr), and the attempt number
//   tells an expiry that comes too late from the current one.
// - The caller's socket, error_code and Expiry are only referred to: the caller runs the I/O
//   context until no handler is left, so they outlive every step.
#pragma once

#include <string>
#include <system_error>

#include <asio/ip/tcp.hpp>

#include "proxy/credential.h"
#include "proxy/expiry.h"
#include "proxy/http.h"
#include "proxy/socks4.h"
#include "proxy/socks5.h"

namespace update::proxy {

enum Type { kNone = 0, kHttp = 1, kSocks4 = 2, kSocks5 = 3 };

// Starts the handshake of a proxy type (1 to 3) for host:port; error holds its outcome once the
// I/O context has run out of work. Any other type fails at once: a configuration that names no
// known proxy is a failed proxied attempt, not a direct connection in disguise.
inline void StartHandshake(int type, asio::ip::tcp::socket& socket, const std::string& proxy_host,
                           const std::string& proxy_port, const std::string& user,
                           const std::string& password, const std::string& host,
                           const std::string& port, Expiry& expiry, std::error_code& error) {
  switch (type) {
    case kHttp:
      http::Start(socket, proxy_host, proxy_port, host, port, Credential{user, password}, expiry,
                  error);
      return;
    case kSocks4:
      // SOCKS4 sends an empty user ID and no credential, whatever the settings hold.
      socks4::Start(socket, proxy_host, proxy_port, host, port, expiry, error);
      return;
    case kSocks5:
      socks5::Start(socket, proxy_host, proxy_port, host, port, Credential{user, password},
                    expiry, error);
      return;
    default:
      error = std::make_error_code(std::errc::operation_not_supported);
      return;
  }
}

}  // namespace update::proxy
