// SOCKS4 handshake: opens a tunnel to a server through a SOCKS4 proxy (CONNECT command).
//
// The server's name is resolved here, on the client, and the proxy is sent an IPv4 address and
// an empty user ID. The protocol has room for no other address: a server with IPv6 addresses
// only (or named by one) cannot be reached through it, and the log says so. The state of one
// handshake is one heap object handed from step to step (downloader.h); the step that fails
// logs its line, stores its error in the caller's error_code and lets the state go. The caller
// runs the I/O context under its own time limit.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>

#include <asio/buffer.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/write.hpp>

#include "error_category.h"
#include "proxy/chain.h"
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

inline const std::error_category& result_category() {
  static constexpr error::Message kMessages[] = {
      {result::ok, "ok"},
      {result::failed_to_resolve_target, "SOCKS4 failed to resolve target host"},
      {result::invalid_reply_version, "SOCKS4 invalid reply version"},
      {result::rejected_or_failed, "SOCKS4 rejected or failed"},
      {result::identd_unreachable, "SOCKS4 unreachable (client not running identd)"},
      {result::identd_user_mismatch, "SOCKS4 identd could not confirm user ID"},
      {result::unexpected, "SOCKS4 unexpected error"},
  };
  static const error::NamedCategory instance("socks4", kMessages);
  return instance;
}

inline std::error_code make_error_code(result value) {
  return {static_cast<int>(value), result_category()};
}

namespace internal {

using proxy::internal::Query;

// The state of one handshake, and its steps in the order they run.
struct Core : proxy::internal::HandshakeState {
  using Pointer = std::unique_ptr<Core>;

  Core(asio::ip::tcp::socket& socket_, Query proxy_, Query target_, Expiry& expiry,
       std::error_code& error_)
      : proxy::internal::HandshakeState(socket_, std::move(proxy_), expiry, error_),
        target(std::move(target_)) {}

  static void TargetResolved(Pointer core, const std::error_code& ec, const Results& results);
  static void ProxyResolved(Pointer core, const std::error_code& ec, const Results& results);
  static void Connected(Pointer core, const std::error_code& ec);
  static void Sent(Pointer core, const std::error_code& ec);
  static void Received(Pointer core, const std::error_code& ec);

  Query target;
  // Version 4, CONNECT, the port and the IPv4 address, both big-endian.
  std::array<std::uint8_t, 8> request{{4, 1, 0, 0, 0, 0, 0, 0}};
  std::array<std::uint8_t, 8> reply{};
  std::string user_id;
};

}  // namespace internal

// Starts the handshake: resolves host:port locally, then the proxy, connects and asks for the
// tunnel. Returns at once; error holds the outcome once the I/O context has run out of work.
inline void Start(asio::ip::tcp::socket& socket, const std::string& proxy_host,
                  const std::string& proxy_port, const std::string& host,
                  const std::string& port, Expiry& expiry, std::error_code& error) {
  using internal::Core;
  using internal::Query;
  const auto no_flags = asio::ip::resolver_base::flags();
  auto core = std::make_unique<Core>(socket, Query(proxy_host, proxy_port, no_flags),
                                     Query(host, port, no_flags), expiry, error);
  Core& c = *core;
  c.resolver.async_resolve(c.target.host_name(), c.target.service_name(), no_flags,
                           Core::Next(std::move(core), &Core::TargetResolved));
}

namespace internal {

// The request takes the first IPv4 address of the server's; then the proxy is resolved.
inline void Core::TargetResolved(Pointer core, const std::error_code& ec, const Results& results) {
  if (Failed(*core, core->Resolution(ec), "Failed to resolve target host: %s")) return;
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
    VLKC_LOG(VLKC_LOG_ERROR, "SOCKS4 carries IPv4 addresses only, and target host %s has none",
             core->target.host_name().c_str());
    core->error = make_error_code(result::failed_to_resolve_target);
    return;
  }
  Core& c = *core;
  const std::uint16_t port = proxy::internal::PortNumber(c.target.service_name());
  c.request[2] = static_cast<std::uint8_t>(port >> 8);
  c.request[3] = static_cast<std::uint8_t>(port & 0xFF);
  const auto bytes = address.to_bytes();
  for (std::size_t i = 0; i < bytes.size(); ++i) c.request[4 + i] = bytes[i];
  ResolveProxy(std::move(core), &ProxyResolved);
}

inline void Core::ProxyResolved(Pointer core, const std::error_code& ec, const Results& results) {
  if (Failed(*core, core->Resolution(ec), "Failed to resolve proxy host: %s")) return;
  ConnectToProxy(std::move(core), results, &Connected);
}

inline void Core::Connected(Pointer core, const std::error_code& ec) {
  if (Failed(*core, ec, "Failed to connect to proxy: %s")) return;
  Core& c = *core;
  // The user ID goes out with its terminating NUL.
  std::array<asio::const_buffer, 2> buffers{
      {asio::buffer(c.request), asio::buffer(c.user_id.c_str(), c.user_id.size() + 1)}};
  asio::async_write(c.socket, buffers, Next(std::move(core), &Sent));
}

inline void Core::Sent(Pointer core, const std::error_code& ec) {
  if (Failed(*core, ec, "Failed to send connect request to proxy: %s")) return;
  Receive(std::move(core), &Core::reply, &Received);
}

// Only the version and status bytes count; the rest of the reply is ignored.
inline void Core::Received(Pointer core, const std::error_code& ec) {
  if (Failed(*core, ec, "Failed to receive response from proxy: %s")) return;
  std::error_code& error = core->error;
  if (core->reply[0] != 0) {
    error = make_error_code(result::invalid_reply_version);
    return;
  }
  switch (core->reply[1]) {
    case 0x5A:
      VLKC_LOG(VLKC_LOG_INFO, "SOCKS4 proxy access granted");
      error = make_error_code(result::ok);
      break;
    case 0x5B: error = make_error_code(result::rejected_or_failed); break;
    case 0x5C: error = make_error_code(result::identd_unreachable); break;
    case 0x5D: error = make_error_code(result::identd_user_mismatch); break;
    default: error = make_error_code(result::unexpected); break;
  }
}

}  // namespace internal

}  // namespace update::proxy::socks4

template <>
struct std::is_error_code_enum<update::proxy::socks4::result> : std::true_type {};
