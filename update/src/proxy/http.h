// HTTP CONNECT handshake: opens a tunnel to a server through an HTTP proxy.
//
// The state of one handshake lives in one heap object that each completed step hands to the
// next; the step that fails logs its line, stores its error in the caller's error_code and lets
// the state go. The caller runs the I/O context under its own time limit.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <system_error>
#include <utility>

#include <asio/buffer.hpp>
#include <asio/connect.hpp>
#include <asio/error.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read_until.hpp>
#include <asio/streambuf.hpp>
#include <asio/write.hpp>

#include "base64.h"
#include "proxy/credential.h"
#include "proxy/expiry.h"
#include "proxy/redact.h"
#include "vlkc_log.h"

namespace update::proxy::http {

enum class result { ok = 0, bad_status = 1 };

namespace internal {

class Category : public std::error_category {
 public:
  const char* name() const noexcept override { return "http"; }
  std::string message(int value) const override {
    switch (value) {
      case 0: return "ok";
      case 1: return "HTTP bad status";
      default: return "unknown error";
    }
  }
};

}  // namespace internal

inline const std::error_category& result_category() {
  static const internal::Category instance;
  return instance;
}

inline std::error_code make_error_code(result value) {
  return std::error_code(static_cast<int>(value), result_category());
}

namespace internal {

// A proxy that streams without ever ending its header fails the read at this size instead of
// growing the reply until the time limit.
constexpr std::size_t kMaxReplySize = 64 * 1024;

template <typename Query>
struct Core {
  Core(asio::ip::tcp::socket& socket_, Query proxy_, Query target_, Credential credential,
       Expiry& expiry, std::error_code& error_)
      : proxy(std::move(proxy_)),
        target(std::move(target_)),
        user(std::move(credential.username)),
        password(std::move(credential.password)),
        socket(socket_),
        error(error_),
        resolver(socket_.get_executor()),
        watch(expiry, resolver) {}

  // Lays out the CONNECT request; a proxy without a user name still gets an authorization line.
  asio::streambuf& RequestBuffer() {
    std::string authorization = "*";
    if (!user.empty()) {
      secret = user + ":" + password;
      authorization = base64::Encode(secret);
      encoded_secret = authorization;
    }
    const std::string& host = target.host_name();
    std::string text;
    text.reserve(128 + 2 * host.size() + authorization.size());
    text += "CONNECT " + host + ":" + target.service_name() + " HTTP/1.1\r\n";
    text += "Host: " + host + "\r\n";
    text += "Proxy-Connection: Keep-Alive\r\n";
    text += "Proxy-Authorization: Basic " + authorization + "\r\n";
    text += "Content-Length: 0\r\n\r\n";
    request.sputn(text.data(), static_cast<std::streamsize>(text.size()));
    return request;
  }

  // Only a reply that starts with exactly "HTTP/1.1 200" opens the tunnel. A proxy that echoes
  // the request would bring the credential back: the logged reply never shows it.
  void GetResult() {
    const std::string shown = HideCredentials(reply, {encoded_secret, secret});
    VLKC_LOG(VLKC_LOG_INFO, "HTTP proxy response:\n%s", shown.c_str());
    static constexpr char kGranted[] = "HTTP/1.1 200";
    if (reply.compare(0, sizeof kGranted - 1, kGranted) == 0) {
      error = std::error_code(0, std::system_category());
    } else {
      error = make_error_code(result::bad_status);
    }
  }

  Query proxy;
  Query target;
  asio::streambuf request;
  std::string reply;
  std::string user;
  std::string password;
  // The credential as sent and in plain text, hidden wherever a reply shows either.
  std::string encoded_secret;
  std::string secret;
  asio::ip::tcp::socket& socket;
  std::error_code& error;
  asio::ip::tcp::resolver resolver;
  ExpiryWatch watch;
};

template <typename Query>
void Received(std::unique_ptr<Core<Query>> core, std::error_code ec) {
  if (ec == asio::error::not_found) ec = std::make_error_code(std::errc::message_size);
  if (ec) {
    VLKC_LOG(VLKC_LOG_ERROR, "Failed to receive HTTP response: %s", ec.message().c_str());
    core->error = ec;
    return;
  }
  core->GetResult();
}

template <typename Query>
void Sent(std::unique_ptr<Core<Query>> core, const std::error_code& ec) {
  if (ec) {
    VLKC_LOG(VLKC_LOG_ERROR, "Failed to send CONNECT request: %s", ec.message().c_str());
    core->error = ec;
    return;
  }
  Core<Query>& c = *core;
  asio::async_read_until(c.socket, asio::dynamic_buffer(c.reply, kMaxReplySize), "\r\n\r\n",
                         [core = std::move(core)](const std::error_code& e, std::size_t) mutable {
                           Received(std::move(core), e);
                         });
}

template <typename Query>
void Connected(std::unique_ptr<Core<Query>> core, const std::error_code& ec) {
  if (ec) {
    VLKC_LOG(VLKC_LOG_ERROR, "Failed to connect to proxy: %s", ec.message().c_str());
    core->error = ec;
    return;
  }
  Core<Query>& c = *core;
  asio::async_write(c.socket, c.RequestBuffer(),
                    [core = std::move(core)](const std::error_code& e, std::size_t) mutable {
                      Sent(std::move(core), e);
                    });
}

template <typename Query>
void Resolved(std::unique_ptr<Core<Query>> core, std::error_code ec,
              const asio::ip::tcp::resolver::results_type& results) {
  if (!ec && core->watch.Passed()) ec = asio::error::operation_aborted;
  if (ec) {
    VLKC_LOG(VLKC_LOG_ERROR, "Failed to resolve proxy host: %s", ec.message().c_str());
    core->error = ec;
    return;
  }
  Core<Query>& c = *core;
  asio::async_connect(
      c.socket, results,
      [core = std::move(core)](const std::error_code& e, const asio::ip::tcp::endpoint&) mutable {
        Connected(std::move(core), e);
      });
}

}  // namespace internal

// Starts the handshake: resolves the proxy, connects, sends CONNECT for host:port and checks the
// reply. Returns at once; error holds the outcome once the I/O context has run out of work.
inline void Start(asio::ip::tcp::socket& socket, const std::string& proxy_host,
                  const std::string& proxy_port, const std::string& host,
                  const std::string& port, Credential credential, Expiry& expiry,
                  std::error_code& error) {
  using Query = asio::ip::basic_resolver_query<asio::ip::tcp>;
  const auto no_flags = asio::ip::resolver_base::flags();
  auto core = std::make_unique<internal::Core<Query>>(
      socket, Query(proxy_host, proxy_port, no_flags), Query(host, port, no_flags),
      std::move(credential), expiry, error);
  internal::Core<Query>& c = *core;
  c.resolver.async_resolve(
      c.proxy.host_name(), c.proxy.service_name(), no_flags,
      [core = std::move(core)](const std::error_code& e,
                               asio::ip::tcp::resolver::results_type results) mutable {
        internal::Resolved(std::move(core), e, results);
      });
}

}  // namespace update::proxy::http

template <>
struct std::is_error_code_enum<update::proxy::http::result> : std::true_type {};
