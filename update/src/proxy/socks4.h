// SOCKS4 handshake: opens a tunnel to a server through a SOCKS4 proxy (CONNECT command).
//
// The server's name is resolved here, on the client, and the proxy is sent an IPv4 address and
// an empty user ID. The state of one handshake lives in one heap object that each completed step
// hands to the next; the step that fails logs its line, stores its error in the caller's
// error_code and lets the state go. The caller runs the I/O context under its own time limit.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <system_error>
#include <utility>

#include <asio/buffer.hpp>
#include <asio/connect.hpp>
#include <asio/error.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include "proxy/expiry.h"
#include "proxy/port.h"
#include "vlkc_log.h"

namespace update::proxy::socks4 {

enum class result {
  ok = 0,
  failed_to_resolve_target = 1,
  invalid_reply_version = 2,
  rejected_or_failed = 3,
  identd_unreachable = 4,
  identd_user_mismatch = 5,
  unexpected = 6,
};

namespace internal {

class impl : public std::error_category {
 public:
  const char* name() const noexcept override { return "socks4"; }
  std::string message(int value) const override {
    switch (value) {
      case 0: return "ok";
      case 1: return "SOCKS4 failed to resolve target host";
      case 2: return "SOCKS4 invalid reply version";
      case 3: return "SOCKS4 rejected or failed";
      case 4: return "SOCKS4 unreachable (client not running identd)";
      case 5: return "SOCKS4 identd could not confirm user ID";
      case 6: return "SOCKS4 unexpected error";
      default: return "unknown error";
    }
  }
};

}  // namespace internal

inline const std::error_category& result_category() {
  static const internal::impl instance;
  return instance;
}

inline std::error_code make_error_code(result value) {
  return std::error_code(static_cast<int>(value), result_category());
}

namespace internal {

using Query = asio::ip::basic_resolver_query<asio::ip::tcp>;

struct Core {
  Core(asio::ip::tcp::socket& socket_, Query proxy_, Query target_, Expiry& expiry,
       std::error_code& error_)
      : proxy(std::move(proxy_)),
        target(std::move(target_)),
        socket(socket_),
        error(error_),
        resolver(socket_.get_executor()),
        watch(expiry, resolver) {}

  Query proxy;
  Query target;
  std::array<std::uint8_t, 8> request{{4, 1, 0, 0, 0, 0, 0, 0}};
  std::array<std::uint8_t, 8> reply{};
  asio::ip::tcp::socket& socket;
  std::string user_id;
  std::error_code& error;
  asio::ip::tcp::resolver resolver;
  ExpiryWatch watch;
};

inline void Received(std::unique_ptr<Core> core, const std::error_code& ec) {
  if (ec) {
    VLKC_LOG(VLKC_LOG_ERROR, "Failed to receive response from proxy: %s", ec.message().c_str());
    core->error = ec;
    return;
  }
  if (core->reply[0] != 0) {
    core->error = make_error_code(result::invalid_reply_version);
    return;
  }
  switch (core->reply[1]) {
    case 0x5A:
      VLKC_LOG(VLKC_LOG_INFO, "SOCKS4 proxy access granted");
      core->error = make_error_code(result::ok);
      break;
    case 0x5B: core->error = make_error_code(result::rejected_or_failed); break;
    case 0x5C: core->error = make_error_code(result::identd_unreachable); break;
    case 0x5D: core->error = make_error_code(result::identd_user_mismatch); break;
    default: core->error = make_error_code(result::unexpected); break;
  }
}

inline void Sent(std::unique_ptr<Core> core, const std::error_code& ec) {
  if (ec) {
    VLKC_LOG(VLKC_LOG_ERROR, "Failed to send connect request to proxy: %s",
             ec.message().c_str());
    core->error = ec;
    return;
  }
  Core& c = *core;
  asio::async_read(c.socket, asio::buffer(c.reply),
                   [core = std::move(core)](const std::error_code& e, std::size_t) mutable {
                     Received(std::move(core), e);
                   });
}

inline void Connected(std::unique_ptr<Core> core, const std::error_code& ec) {
  if (ec) {
    VLKC_LOG(VLKC_LOG_ERROR, "Failed to connect to proxy: %s", ec.message().c_str());
    core->error = ec;
    return;
  }
  Core& c = *core;
  // The user ID goes out with its terminating NUL.
  std::array<asio::const_buffer, 2> buffers{
      {asio::buffer(c.request), asio::buffer(c.user_id.c_str(), c.user_id.size() + 1)}};
  asio::async_write(c.socket, buffers,
                    [core = std::move(core)](const std::error_code& e, std::size_t) mutable {
                      Sent(std::move(core), e);
                    });
}

inline void ProxyResolved(std::unique_ptr<Core> core, std::error_code ec,
                          const asio::ip::tcp::resolver::results_type& results) {
  if (!ec && core->watch.Passed()) ec = asio::error::operation_aborted;
  if (ec) {
    VLKC_LOG(VLKC_LOG_ERROR, "Failed to resolve proxy host: %s", ec.message().c_str());
    core->error = ec;
    return;
  }
  Core& c = *core;
  asio::async_connect(
      c.socket, results,
      [core = std::move(core)](const std::error_code& e, const asio::ip::tcp::endpoint&) mutable {
        Connected(std::move(core), e);
      });
}

inline void TargetResolved(std::unique_ptr<Core> core, std::error_code ec,
                           const asio::ip::tcp::resolver::results_type& results) {
  if (!ec && core->watch.Passed()) ec = asio::error::operation_aborted;
  if (ec) {
    VLKC_LOG(VLKC_LOG_ERROR, "Failed to resolve target host: %s", ec.message().c_str());
    core->error = ec;
    return;
  }
  asio::ip::address_v4 address;
  bool found = false;
  for (const auto& entry : results) {
    if (entry.endpoint().address().is_v4()) {
      address = entry.endpoint().address().to_v4();
      found = true;
      break;
    }
  }
  if (!found) {
    core->error = make_error_code(result::failed_to_resolve_target);
    return;
  }
  Core& c = *core;
  const std::uint16_t port = proxy::internal::PortNumber(c.target.service_name());
  c.request[2] = static_cast<std::uint8_t>(port >> 8);
  c.request[3] = static_cast<std::uint8_t>(port & 0xFF);
  const auto bytes = address.to_bytes();
  for (std::size_t i = 0; i < bytes.size(); ++i) c.request[4 + i] = bytes[i];

  c.resolver.async_resolve(
      c.proxy.host_name(), c.proxy.service_name(), asio::ip::resolver_base::flags(),
      [core = std::move(core)](const std::error_code& e,
                               asio::ip::tcp::resolver::results_type r) mutable {
        ProxyResolved(std::move(core), e, r);
      });
}

}  // namespace internal

// Starts the handshake: resolves host:port locally, then the proxy, connects and asks for the
// tunnel. Returns at once; error holds the outcome once the I/O context has run out of work.
inline void Start(asio::ip::tcp::socket& socket, const std::string& proxy_host,
                  const std::string& proxy_port, const std::string& host,
                  const std::string& port, Expiry& expiry, std::error_code& error) {
  using internal::Query;
  const auto no_flags = asio::ip::resolver_base::flags();
  auto core = std::make_unique<internal::Core>(socket, Query(proxy_host, proxy_port, no_flags),
                                               Query(host, port, no_flags), expiry, error);
  internal::Core& c = *core;
  c.resolver.async_resolve(
      c.target.host_name(), c.target.service_name(), no_flags,
      [core = std::move(core)](const std::error_code& e,
                               asio::ip::tcp::resolver::results_type results) mutable {
        internal::TargetResolved(std::move(core), e, results);
      });
}

}  // namespace update::proxy::socks4

template <>
struct std::is_error_code_enum<update::proxy::socks4::result> : std::true_type {};
