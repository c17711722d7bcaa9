// The SOCKS5 handshake's state and steps.
//
// Every message is laid out once, in fixed-size buffers, when the state is built; the user name
// and password are sent from the credential itself, which wipes the password when the state
// goes. The state of one handshake is one heap object handed from step to step (chain.h); the
// step that fails logs its line, stores its error in the caller's error_code and lets the state
// go. The caller runs the I/O context under its own time limit.
#include "proxy/socks5.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <string>
#include <utility>

#include <asio/buffer.hpp>
#include <asio/ip/address_v6.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include "proxy/chain.h"
#include "proxy/credential.h"
#include "proxy/handshake_error.h"
#include "proxy/port.h"
#include "vlkc_log.h"

namespace update::proxy::socks5 {

namespace {

using error::Code;
using proxy::internal::Query;

// A length byte holds at most this much; longer names are refused rather than wrapped or cut.
constexpr std::size_t kMaxField = 255;

constexpr std::uint8_t kVersion = 5;
constexpr std::uint8_t kNoAuthentication = 0x00;
constexpr std::uint8_t kUserPassword = 0x02;
constexpr std::uint8_t kAuthVersion = 1;
constexpr std::uint8_t kConnect = 1;
constexpr std::uint8_t kIPv4 = 1;
constexpr std::uint8_t kDomainName = 3;
constexpr std::uint8_t kIPv6 = 4;
// The code of each value of the reply field, from 0 (the tunnel is open); a value past them is
// Code::unknown.
constexpr Code kReplies[] = {
    Code::ok,
    Code::general_failure,
    Code::disallowed,
    Code::network_unreachable,
    Code::host_unreachable,
    Code::connection_refused,
    Code::ttl_expired,
    Code::command_not_supported,
    Code::address_type_not_supported,
};

// The line that tells why a credential was not sent; `what` names its field.
void LogIfTooLong(const char* what, std::size_t size) {
  if (size <= kMaxField) return;
  VLKC_LOG(VLKC_LOG_ERROR, "SOCKS5 %s is too long (%zu bytes, at most %zu)", what, size,
           kMaxField);
}

// The state of one handshake, and its steps in the order they run.
struct Core : proxy::internal::HandshakeState {
  using Pointer = std::unique_ptr<Core>;

  Core(asio::ip::tcp::socket& socket_, Query proxy_, const std::string& host,
       const std::string& port, Credential credential_, Expiry& expiry,
       std::error_code& error_);

  static void Connected(Pointer core);
  static void GreetingSent(Pointer core, const std::error_code& ec);
  static void ChoiceReceived(Pointer core, const std::error_code& ec);
  static void GetGreetingResult(Pointer core);
  static void AuthSent(Pointer core, const std::error_code& ec);
  static void AuthReceived(Pointer core, const std::error_code& ec);
  static void SendRequest(Pointer core);
  static void RequestSent(Pointer core, const std::error_code& ec);
  static void HeadReceived(Pointer core, const std::error_code& ec);
  static void NameLengthReceived(Pointer core, const std::error_code& ec);
  static void PayloadReceived(Pointer core, const std::error_code& ec);
  void GetResult();

  std::array<asio::const_buffer, 4> AuthBuffers() const {
    return {{asio::buffer(auth_head), asio::buffer(credential.username),
             asio::buffer(&password_length, 1),
             asio::buffer(credential.password.data(), credential.password.size())}};
  }

  std::array<asio::const_buffer, 3> RequestBuffers() const {
    return {{asio::buffer(request_head),
             asio::buffer(request_address.data(), request_address_size),
             asio::buffer(request_port)}};
  }

  std::array<std::uint8_t, 4> greeting{{kVersion, 2, kNoAuthentication, kUserPassword}};
  std::array<std::uint8_t, 2> method_choice{};
  // Sub-negotiation: version and user name length, the user name, password length, password.
  std::array<std::uint8_t, 2> auth_head{{kAuthVersion, 0}};
  std::uint8_t password_length = 0;
  // Sent only when the proxy asks for it, and only when both fit their length bytes.
  Credential credential;
  std::array<std::uint8_t, 2> auth_reply{};
  // Connection request: version, command, reserved; then address type, length and host; port.
  std::array<std::uint8_t, 3> request_head{{kVersion, kConnect, 0}};
  std::array<std::uint8_t, 2 + kMaxField> request_address{{kDomainName, 0}};
  std::size_t request_address_size = 2;  // what of request_address goes out
  std::array<std::uint8_t, 2> request_port{};
  std::array<std::uint8_t, 4> reply_head{};
  std::array<std::uint8_t, 1 + kMaxField> reply_address{};
  std::array<std::uint8_t, 2> reply_port{};
  bool credential_fits = false;
  bool host_fits = false;
};

}  // namespace

void Start(asio::ip::tcp::socket& socket, const Attributes::Proxy& proxy, const std::string& host,
           const std::string& port, Expiry& expiry, std::error_code& error) {
  const auto no_flags = asio::ip::resolver_base::flags();
  auto core = std::make_unique<Core>(socket, Query(proxy.host, proxy.port, no_flags), host, port,
                                     Credential{proxy.username, proxy.password}, expiry, error);
  // A name longer than its length byte allows would reach the proxy cut, naming another host.
  if (!core->host_fits) {
    VLKC_LOG(VLKC_LOG_ERROR, "SOCKS5 target host name longer than %d bytes",
             static_cast<int>(kMaxField));
    error = std::make_error_code(std::errc::invalid_argument);
    return;
  }
  Core::ReachProxy(std::move(core), &Core::Connected);
}

namespace {

// Every outgoing message is laid out here, whether or not the proxy will ask for the credential.
Core::Core(asio::ip::tcp::socket& socket_, Query proxy_, const std::string& host,
           const std::string& port, Credential credential_, Expiry& expiry,
           std::error_code& error_)
    : proxy::internal::HandshakeState(socket_, std::move(proxy_), expiry, error_),
      credential(std::move(credential_)) {
  credential_fits =
      credential.username.size() <= kMaxField && credential.password.size() <= kMaxField;
  if (credential_fits) {
    auth_head[1] = static_cast<std::uint8_t>(credential.username.size());
    password_length = static_cast<std::uint8_t>(credential.password.size());
  }
  std::error_code not_v6;
  const asio::ip::address_v6 v6 = asio::ip::make_address_v6(host, not_v6);
  host_fits = !not_v6 || host.size() <= kMaxField;
  if (!not_v6) {
    const asio::ip::address_v6::bytes_type bytes = v6.to_bytes();
    request_address[0] = kIPv6;
    std::copy(bytes.begin(), bytes.end(), request_address.begin() + 1);
    request_address_size = 1 + bytes.size();
  } else if (host_fits) {
    request_address[1] = static_cast<std::uint8_t>(host.size());
    std::copy(host.begin(), host.end(), request_address.begin() + 2);
    request_address_size = 2 + host.size();
  }
  const std::uint16_t number = proxy::internal::PortNumber(port);
  request_port[0] = static_cast<std::uint8_t>(number >> 8);
  request_port[1] = static_cast<std::uint8_t>(number & 0xFF);
}

void Core::Connected(Pointer core) {
  Core& c = *core;
  asio::async_write(c.socket, asio::buffer(c.greeting), Next(std::move(core), &GreetingSent));
}

void Core::GreetingSent(Pointer core, const std::error_code& ec) {
  if (Failed(*core, ec, "Failed to send client greeting: %s")) return;
  Receive(std::move(core), &Core::method_choice, &ChoiceReceived);
}

void Core::ChoiceReceived(Pointer core, const std::error_code& ec) {
  if (Failed(*core, ec, "Failed to receive server choice: %s")) return;
  GetGreetingResult(std::move(core));
}

void Core::GetGreetingResult(Pointer core) {
  Core& c = *core;
  if (c.method_choice[0] != kVersion) {
    c.error = make_error_code(Code::invalid_reply_version);
    return;
  }
  const std::uint8_t method = c.method_choice[1];
  VLKC_LOG(VLKC_LOG_INFO, "SOCKS5 proxy auth method: 0x%02x", static_cast<unsigned>(method));
  if (method == kNoAuthentication) {
    SendRequest(std::move(core));
    return;
  }
  if (method != kUserPassword) {
    c.error = make_error_code(Code::no_accepted_method);
    return;
  }
  // A name or password that does not fit its length byte cannot be sent as it is: nothing of
  // the authentication goes out, and the log says which does not fit.
  if (!c.credential_fits) {
    LogIfTooLong("user name", c.credential.username.size());
    LogIfTooLong("password", c.credential.password.size());
    c.error = make_error_code(Code::authentication_failed);
    return;
  }
  asio::async_write(c.socket, c.AuthBuffers(), Next(std::move(core), &AuthSent));
}

void Core::AuthSent(Pointer core, const std::error_code& ec) {
  if (Failed(*core, ec, "Failed to send auth request: %s")) return;
  Receive(std::move(core), &Core::auth_reply, &AuthReceived);
}

// A proxy that refuses the credentials answers with a non-zero status (and usually closes).
void Core::AuthReceived(Pointer core, const std::error_code& ec) {
  if (Failed(*core, ec, "Failed to receive auth response: %s")) return;
  if (core->auth_reply[1] != 0) {
    core->error = make_error_code(Code::authentication_failed);
    return;
  }
  SendRequest(std::move(core));
}

void Core::SendRequest(Pointer core) {
  Core& c = *core;
  asio::async_write(c.socket, c.RequestBuffers(), Next(std::move(core), &RequestSent));
}

void Core::RequestSent(Pointer core, const std::error_code& ec) {
  if (Failed(*core, ec, "Failed to send connection request: %s")) return;
  Receive(std::move(core), &Core::reply_head, &HeadReceived);
}

// The payload's size follows from the address type; a domain name says its own length first.
void Core::HeadReceived(Pointer core, const std::error_code& ec) {
  if (Failed(*core, ec, "Failed to receive connection response headers: %s")) return;
  Core& c = *core;
  std::size_t address_size = 0;
  switch (c.reply_head[3]) {
    case kIPv4: address_size = 4; break;
    case kIPv6: address_size = 16; break;
    case kDomainName:
      asio::async_read(c.socket, asio::buffer(c.reply_address.data(), 1),
                       Next(std::move(core), &NameLengthReceived));
      return;
    default:
      // Nothing tells how long the rest of such a reply is, so it cannot be read whole: what
      // follows on the socket is not known to be the tunnel's, whatever the code says.
      if (c.reply_head[0] != kVersion) {
        c.error = make_error_code(Code::invalid_reply_version);
        return;
      }
      VLKC_LOG(VLKC_LOG_ERROR, "SOCKS5 reply with unknown address type 0x%02x",
               static_cast<unsigned>(c.reply_head[3]));
      c.error = make_error_code(Code::address_type_not_supported);
      return;
  }
  std::array<asio::mutable_buffer, 2> payload{
      {asio::buffer(c.reply_address.data(), address_size), asio::buffer(c.reply_port)}};
  asio::async_read(c.socket, payload, Next(std::move(core), &PayloadReceived));
}

// A domain name in the reply: its length octet has arrived, the name and port follow.
void Core::NameLengthReceived(Pointer core, const std::error_code& ec) {
  if (Failed(*core, ec, "Failed to receive connection response payload: %s")) return;
  Core& c = *core;
  std::array<asio::mutable_buffer, 2> rest{
      {asio::buffer(c.reply_address.data() + 1, c.reply_address[0]), asio::buffer(c.reply_port)}};
  asio::async_read(c.socket, rest, Next(std::move(core), &PayloadReceived));
}

void Core::PayloadReceived(Pointer core, const std::error_code& ec) {
  if (Failed(*core, ec, "Failed to receive connection response payload: %s")) return;
  core->GetResult();
}

// The whole reply has been read before its version and code are looked at.
void Core::GetResult() {
  if (reply_head[0] != kVersion) {
    error = make_error_code(Code::invalid_reply_version);
    return;
  }
  const std::uint8_t reply = reply_head[1];
  error = make_error_code(reply < std::size(kReplies) ? kReplies[reply] : Code::unknown);
  if (!error) VLKC_LOG(VLKC_LOG_INFO, "SOCKS5 proxy access granted");
}

}  // namespace

}  // namespace update::proxy::socks5
