// What the chains of asynchronous steps have in common: the completion handler that hands the
// state from one step to the next, the way a failed step logs its line and ends the chain, and
// the state every proxy handshake holds besides its own messages. Each `Core` derives from
// these, so that its steps name them directly.
//
// How the asynchronous state of the connection code (proxy/) is owned, one way per kind of
// operation:
// - A handshake (http.cpp, socks4.cpp, socks5.cpp) and the direct connection (none.cpp) are
//   chains with one operation pending at a time. Their state is one heap object, `Core`, held
//   by a unique_ptr that the completion handler of the pending operation owns and hands to the
//   next step (Chain::Next below); a step that ends the chain, failing or not, stores the
//   outcome in the caller's error_code and returns, and the state goes with its handler. A name
//   lookup is no operation of the I/O context: the step that needs one waits for it, within the
//   attempt's limit (lookup.h), and goes on with its addresses. Each file declares `Core` and
//   its steps in an anonymous namespace and defines the steps after `Start`, in the order they
//   run.
// - A timed connect (timed_connect.h) has several operations pending at once, the attempts'
//   connects, the delay before the next attempt and the limit: their handlers share its state
//   (shared_ptr), and once it has ended the handlers that come late do nothing.
// - The caller's socket, error_code and Expiry are only referred to: the caller runs the I/O
//   context until no handler is left, so they outlive every step.
#pragma once

#include <chrono>
#include <memory>
#include <system_error>
#include <utility>

#include <asio/buffer.hpp>
#include <asio/error.hpp>
#include <asio/ip/basic_resolver_query.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>

#include "proxy/expiry.h"
#include "proxy/lookup.h"
#include "proxy/timed_connect.h"
#include "vlkc_log.h"

namespace update::proxy::internal {

using Query = asio::ip::basic_resolver_query<asio::ip::tcp>;

// The helpers every step of a chain uses.
struct Chain {
  // A step needs nothing of its operation's result but the error (bytes moved, the endpoint
  // connected): it takes the state and the error.
  template <typename Core>
  using Step = void (*)(std::unique_ptr<Core>, const std::error_code&);

  // The completion handler of a step's operation: it owns the state while the operation is
  // pending, then hands it to `step`.
  template <typename Core>
  static auto Next(std::unique_ptr<Core> core, Step<Core> step) {
    return [core = std::move(core), step](const std::error_code& ec, const auto&) mutable {
      step(std::move(core), ec);
    };
  }

  // When `ec` is an error: logs the failed step's line (level 3, the error's message for its %s)
  // and stores the error in the caller's error_code, which ends the chain; the state goes with
  // the handler that returns. The line names the file and line of the call, so that it tells an
  // operator which step of which handshake failed.
  template <typename Core>
  static bool Failed(Core& core, const std::error_code& ec, const char* format,
                     const char* file = __builtin_FILE(),
                     const char* function = __builtin_FUNCTION(), int line = __builtin_LINE()) {
    if (!ec) return false;
    vlkc_write_logv("", VLKC_LOG_ERROR, file, function, line, format, ec.message().c_str());
    core.error = ec;
    return true;
  }
};

// The caller's socket and error, the proxy's host and port text, and the end of the attempt's
// time limit, which bounds the lookups of names (lookup.h) and the connect to the proxy.
struct HandshakeState : Chain {
  HandshakeState(asio::ip::tcp::socket& socket_, Query proxy_, Expiry& expiry_,
                 std::error_code& error_)
      : proxy(std::move(proxy_)), socket(socket_), error(error_), expiry(expiry_) {}

  // Looks the proxy's name up, within the limit, then connects to it and hands the state to
  // `connected`: the first step of a handshake's own. A failure of either ends the chain with
  // its line ("Failed to resolve proxy host: ...", lookup.h; "Failed to connect to proxy: %s"),
  // which names the handshake's file and the line of its call.
  template <typename Core>
  static void ReachProxy(std::unique_ptr<Core> core, void (*connected)(std::unique_ptr<Core>),
                         const char* file = __builtin_FILE(),
                         const char* function = __builtin_FUNCTION(), int line = __builtin_LINE()) {
    HandshakeState& state = *core;
    std::error_code ec;
    const Addresses results =
        LookUp("proxy", state.proxy.host_name(), state.proxy.service_name(),
               asio::ip::resolver_base::flags(), state.expiry.Deadline(), ec, file, function, line);
    if (ec) {
      state.error = ec;
      return;
    }
    asio::ip::tcp::socket& socket = state.socket;
    Expiry& expiry = state.expiry;
    TimedConnect(
        socket, std::move(core), results, std::chrono::nanoseconds::max(), &expiry, false,
        [connected, file, function, line](std::unique_ptr<Core> c,
                                          const std::error_code& connect_ec,
                                          const asio::ip::tcp::endpoint&) {
          if (Failed(*c, connect_ec, "Failed to connect to proxy: %s", file, function, line)) {
            return;
          }
          connected(std::move(c));
        });
  }

  // Reads from the proxy until the state's `field` is full.
  template <typename Core, typename Field>
  static void Receive(std::unique_ptr<Core> core, Field Core::*field, Step<Core> step) {
    Core& c = *core;
    asio::async_read(c.socket, asio::buffer(c.*field), Next(std::move(core), step));
  }

  Query proxy;
  asio::ip::tcp::socket& socket;
  std::error_code& error;
  Expiry& expiry;
};

}  // namespace update::proxy::internal
