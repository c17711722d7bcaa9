// The HTTP CONNECT handshake's state and steps.
//
// The state of one handshake is one heap object handed from step to step (chain.h); the step
// that fails logs its line, stores its error in the caller's error_code and lets the state go.
// The caller runs the I/O context under its own time limit.
#include "proxy/http.h"

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <asio/buffer.hpp>
#include <asio/error.hpp>
#include <asio/read_until.hpp>
#include <asio/write.hpp>

#include "endpoint.h"
#include "error_category.h"
#include "proxy/chain.h"
#include "proxy/connect_status.h"
#include "proxy/credential.h"
#include "proxy/redact.h"
#include "secret.h"
#include "vlkc_log.h"

namespace update::proxy::http {

namespace {

using error::Code;
using proxy::internal::Query;

// A proxy that streams without ever ending its header fails the read at this size instead of
// growing the reply until the time limit.
constexpr std::size_t kMaxReplySize = 64 * 1024;

// The state of one handshake, and its steps in the order they run.
struct Core : proxy::internal::HandshakeState {
  using Pointer = std::unique_ptr<Core>;

  Core(asio::ip::tcp::socket& socket_, Query proxy_, Query target_, Credential credential_,
       Expiry& expiry, std::error_code& error_)
      : proxy::internal::HandshakeState(socket_, std::move(proxy_), expiry, error_),
        target(std::move(target_)),
        credential(std::move(credential_)) {}

  static void Connected(Pointer core);
  asio::const_buffer RequestBuffer();
  static void Sent(Pointer core, const std::error_code& ec);
  static void Received(Pointer core, const std::error_code& ec);
  void GetResult();

  Query target;
  Credential credential;
  // The request carries the credential's token.
  Secret request;
  std::string reply;
};

}  // namespace

void Start(asio::ip::tcp::socket& socket, const Attributes::Proxy& proxy, const std::string& host,
           const std::string& port, Expiry& expiry, std::error_code& error) {
  const auto no_flags = asio::ip::resolver_base::flags();
  auto core = std::make_unique<Core>(socket, Query(proxy.host, proxy.port, no_flags),
                                     Query(host, port, no_flags),
                                     Credential{proxy.username, proxy.password}, expiry, error);
  Core::ReachProxy(std::move(core), &Core::Connected);
}

namespace {

void Core::Connected(Pointer core) {
  Core& c = *core;
  asio::async_write(c.socket, c.RequestBuffer(), Next(std::move(core), &Sent));
}

// Lays out the CONNECT request; a proxy without a user name still gets an authorization line.
asio::const_buffer Core::RequestBuffer() {
  const Secret token = credential.username.empty()
                           ? Secret("*")
                           : BasicToken(credential.username, credential.password.view());
  // An IPv6 address is written in brackets, as in any authority.
  const std::string host = endpoint::HostText(target.host_name());
  const std::string head = "CONNECT " + host + ":" + target.service_name() + " HTTP/1.1\r\n" +
                           "Host: " + host + "\r\n" + "Proxy-Connection: Keep-Alive\r\n" +
                           "Proxy-Authorization: Basic ";
  static constexpr std::string_view kTail = "\r\nContent-Length: 0\r\n\r\n";
  request.Reserve(head.size() + token.size() + kTail.size());
  request.Append(head);
  request.Append(token.view());
  request.Append(kTail);
  return asio::buffer(request.data(), request.size());
}

void Core::Sent(Pointer core, const std::error_code& ec) {
  if (Failed(*core, ec, "Failed to send CONNECT request: %s")) return;
  Core& c = *core;
  asio::async_read_until(c.socket, asio::dynamic_buffer(c.reply, kMaxReplySize), "\r\n\r\n",
                         Next(std::move(core), &Received));
}

// A header that outgrows kMaxReplySize fails as too long rather than as "not found".
void Core::Received(Pointer core, const std::error_code& ec) {
  const std::error_code read =
      ec == asio::error::not_found ? std::make_error_code(std::errc::message_size) : ec;
  if (Failed(*core, read, "Failed to receive HTTP response: %s")) return;
  core->GetResult();
}

// Any 2xx reply of HTTP/1.0 or HTTP/1.1 opens the tunnel (connect_status.h). A proxy that
// echoes the request would bring the credential back: what is logged of the reply is filtered
// (redact.h), and a refusal names no more than the status code.
void Core::GetResult() {
  const std::string shown =
      ShownHeader(reply, Secrets(credential.username, credential.password.view()));
  VLKC_LOG(VLKC_LOG_INFO, "HTTP proxy response:\n%s", shown.c_str());
  const int status = ConnectStatus(reply);
  if (TunnelGranted(status)) {
    error.clear();
    return;
  }
  if (status < 0) {
    VLKC_LOG(VLKC_LOG_ERROR, "HTTP proxy reply has no HTTP/1.0 or HTTP/1.1 status line");
  } else {
    VLKC_LOG(VLKC_LOG_ERROR, "HTTP proxy refused the tunnel with status %d", status);
  }
  error = make_error_code(Code::bad_status);
}

}  // namespace

namespace error {

const std::error_category& http_category() {
  static constexpr update::error::Message kMessages[] = {{Code::ok, "ok"},
                                                         {Code::bad_status, "HTTP bad status"}};
  static const update::error::NamedCategory instance("http", kMessages);
  return instance;
}

std::error_code make_error_code(Code value) { return {static_cast<int>(value), http_category()}; }

}  // namespace error

}  // namespace update::proxy::http
