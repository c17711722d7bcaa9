// The SOCKS4 handshake's state and steps.
//
// The state of one handshake is one heap object handed from step to step (chain.h); the step
// that fails logs its line, stores its error in the caller's error_code and lets the state go.
// The caller runs the I/O context under its own time limit.
#include "proxy/socks4.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include <asio/buffer.hpp>
#include <asio/write.hpp>

#include "proxy/chain.h"
#include "proxy/handshake_error.h"
#include "proxy/lookup.h"
#include "proxy/port.h"
#include "vlkc_log.h"

namespace update::proxy::socks4 {

namespace {

using error::Code;
using proxy::internal::Query;

// The state of one handshake, and its steps in the order they run.
struct Core : proxy::internal::HandshakeState {
  using Pointer = std::unique_ptr<Core>;

  Core(asio::ip::tcp::socket& socket_, Query proxy_, Query target_, Expiry& expiry,
       std::error_code& error_)
      : proxy::internal::HandshakeState(socket_, std::move(proxy_), expiry, error_),
        target(std::move(target_)) {}

  static void TargetResolved(Pointer core, const Addresses& results);
  static void Connected(Pointer core);
  static void Sent(Pointer core, const std::error_code& ec);
  static void Received(Pointer core, const std::error_code& ec);

  Query target;
  // Version 4, CONNECT, the port and the IPv4 address, both big-endian.
  std::array<std::uint8_t, 8> request{{4, 1, 0, 0, 0, 0, 0, 0}};
  std::array<std::uint8_t, 8> reply{};
  std::string user_id;
};

}  // namespace

void Start(asio::ip::tcp::socket& socket, const Attributes::Proxy& proxy, const std::string& host,
           const std::string& port, Expiry& expiry, std::error_code& error) {
  const auto no_flags = asio::ip::resolver_base::flags();
  auto core = std::make_unique<Core>(socket, Query(proxy.host, proxy.port, no_flags),
                                     Query(host, port, no_flags), expiry, error);
  std::error_code ec;
  const Addresses results = LookUp("target", host, port, no_flags, expiry.Deadline(), ec);
  if (ec) {
    error = ec;
    return;
  }
  Core::TargetResolved(std::move(core), results);
}

namespace {

// The request takes the first IPv4 address of the server's; then the proxy is resolved.
void Core::TargetResolved(Pointer core, const Addresses& results) {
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
    core->error = make_error_code(Code::failed_to_resolve_target);
    return;
  }
  Core& c = *core;
  const std::uint16_t port = proxy::internal::PortNumber(c.target.service_name());
  c.request[2] = static_cast<std::uint8_t>(port >> 8);
  c.request[3] = static_cast<std::uint8_t>(port & 0xFF);
  const auto bytes = address.to_bytes();
  for (std::size_t i = 0; i < bytes.size(); ++i) c.request[4 + i] = bytes[i];
  ReachProxy(std::move(core), &Connected);
}

void Core::Connected(Pointer core) {
  Core& c = *core;
  // The user ID goes out with its terminating NUL.
  std::array<asio::const_buffer, 2> buffers{
      {asio::buffer(c.request), asio::buffer(c.user_id.c_str(), c.user_id.size() + 1)}};
  asio::async_write(c.socket, buffers, Next(std::move(core), &Sent));
}

void Core::Sent(Pointer core, const std::error_code& ec) {
  if (Failed(*core, ec, "Failed to send connect request to proxy: %s")) return;
  Receive(std::move(core), &Core::reply, &Received);
}

// Only the version and status bytes count; the rest of the reply is ignored.
void Core::Received(Pointer core, const std::error_code& ec) {
  if (Failed(*core, ec, "Failed to receive response from proxy: %s")) return;
  std::error_code& error = core->error;
  if (core->reply[0] != 0) {
    error = make_error_code(Code::invalid_reply_version);
    return;
  }
  switch (core->reply[1]) {
    case 0x5A:
      VLKC_LOG(VLKC_LOG_INFO, "SOCKS4 proxy access granted");
      error = make_error_code(Code::ok);
      break;
    case 0x5B: error = make_error_code(Code::rejected_or_failed); break;
    case 0x5C: error = make_error_code(Code::identd_unreachable); break;
    case 0x5D: error = make_error_code(Code::identd_user_mismatch); break;
    default: error = make_error_code(Code::unexpected); break;
  }
}

}  // namespace

}  // namespace update::proxy::socks4
