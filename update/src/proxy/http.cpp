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
#include <vector>

#include <asio/buffer.hpp>
#include <asio/error.hpp>
#include <asio/read.hpp>
#include <asio/read_until.hpp>
#include <asio/write.hpp>

#include "endpoint.h"
#include "http_header.h"
#include "proxy/auth.h"
#include "proxy/chain.h"
#include "proxy/challenge.h"
#include "proxy/connect_status.h"
#include "proxy/credential.h"
#include "proxy/handshake_error.h"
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

// A refusal's body up to this size is read past on the connection it came on; a longer one,
// or one of unknown size, is left with its connection, and the next request goes on a new one.
constexpr std::size_t kMaxRefusalBody = 64 * 1024;

// Where the reply's header ends, by the one rule every reader of a reply header goes by: the
// read stops there, so that the header read is the header judged and logged. asio hands it what
// came since the last search; the search goes on from there over the whole reply (a line's start
// depends on the byte before it), so that a proxy that sends its header a byte at a time costs
// one pass, not one per byte.
template <typename Buffer>
struct HeaderEnd {
  // asio knows a match condition by this member.
  using result_type = bool;

  template <typename Iterator>
  std::pair<Iterator, bool> operator()(Iterator begin, Iterator end) const {
    if (begin == end) return {begin, false};
    // `begin` points into the reply itself (asio::dynamic_buffer over the vector).
    const std::size_t from = static_cast<std::size_t>(&*begin - reply->data());
    const std::size_t size = from + static_cast<std::size_t>(end - begin);
    const std::size_t at = http_header::End(std::string_view(reply->data(), size), from);
    if (at == std::string_view::npos) return {end, false};
    return {begin + static_cast<std::ptrdiff_t>(at - from), true};
  }

  const Buffer* reply;
};

// The state of one handshake, and its steps in the order they run.
struct Core : proxy::internal::HandshakeState {
  using Pointer = std::unique_ptr<Core>;

  Core(asio::ip::tcp::socket& socket_, Query proxy_, Query target_, Credential credential_,
       Expiry& expiry, std::error_code& error_)
      : proxy::internal::HandshakeState(socket_, std::move(proxy_), expiry, error_),
        target(std::move(target_)),
        auth(proxy.host_name(), std::move(credential_), expiry.Deadline()),
        authorization(auth.First()) {}

  static void Connected(Pointer core);
  asio::const_buffer RequestBuffer();
  static void Sent(Pointer core, const std::error_code& ec);
  static void Received(Pointer core, const std::error_code& ec);
  static void GetResult(Pointer core);
  static void Again(Pointer core);
  static void BodyRead(Pointer core, const std::error_code& ec);
  static bool ClosedUnsaid(Pointer& core, const std::error_code& ec, bool nothing_read);
  std::string_view Reply() const { return {reply.data(), reply.size()}; }

  Query target;
  Authentication auth;
  // The request goes on a connection the proxy kept after its 407; it has been sent again on a
  // new one after such a connection turned out closed.
  bool kept = false;
  bool reopened = false;
  // The Proxy-Authorization value of the next request.
  Secret authorization;

  // The request carries the credential's token, a reply the proxy's, a refusal's body may echo
  // ours: all three are zeroed before they are freed.
  Secret request;
  std::vector<char, update::internal::CleansingAllocator<char>> reply;
  std::vector<char, update::internal::CleansingAllocator<char>> body;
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

// Lays out the CONNECT request; the first one carries "Basic *", no credential.
asio::const_buffer Core::RequestBuffer() {
  // An IPv6 address is written in brackets, as in any authority.
  const std::string host = endpoint::HostText(target.host_name());
  const std::string head = "CONNECT " + host + ":" + target.service_name() + " HTTP/1.1\r\n" +
                           "Host: " + host + "\r\n" + "Proxy-Connection: Keep-Alive\r\n" +
                           "Proxy-Authorization: ";
  static constexpr std::string_view kTail = "\r\nContent-Length: 0\r\n\r\n";
  request.Clear();
  request.Reserve(head.size() + authorization.size() + kTail.size());
  request.Append(head);
  request.Append(authorization.view());
  request.Append(kTail);
  return asio::buffer(request.data(), request.size());
}

void Core::Sent(Pointer core, const std::error_code& ec) {
  if (ec && ClosedUnsaid(core, ec, true)) return;
  if (Failed(*core, ec, "Failed to send CONNECT request: %s")) return;
  Core& c = *core;
  c.reply.clear();
  asio::async_read_until(c.socket, asio::dynamic_buffer(c.reply, kMaxReplySize),
                         HeaderEnd<decltype(c.reply)>{&c.reply},
                         Next(std::move(core), &Received));
}

// A header that outgrows kMaxReplySize fails as too long rather than as "not found".
void Core::Received(Pointer core, const std::error_code& ec) {
  const std::error_code read =
      ec == asio::error::not_found ? std::make_error_code(std::errc::message_size) : ec;
  if (read && ClosedUnsaid(core, read, core->reply.empty())) return;
  if (Failed(*core, read, "Failed to receive HTTP response: %s")) return;
  GetResult(std::move(core));
}

// Any 2xx reply of HTTP/1.0 or HTTP/1.1 opens the tunnel (connect_status.h); a 407 is answered
// (auth.h). A proxy that echoes the request would bring the credential back: what is logged of
// the reply is filtered (redact.h), and a refusal names no more than the status code.
void Core::GetResult(Pointer core) {
  Core& c = *core;
  const std::string_view header = ReplyHeader(c.Reply());
  const std::vector<Challenge> challenges = Challenges(header);
  const Credential& credential = c.auth.credential();
  Secrets secrets(credential.username, credential.password.view());
  c.auth.AddTokens(secrets);
  // The proxy's own tokens are hidden as well, where another header repeats them.
  for (const Challenge& challenge : challenges) secrets.AddToken(challenge.token.view());
  const std::string shown = ShownHeader(c.Reply(), secrets);
  VLKC_LOG(VLKC_LOG_INFO, "HTTP proxy response:\n%s", shown.c_str());
  const int status = ConnectStatus(c.Reply());
  if (TunnelGranted(status)) {
    if (c.auth.Granted(challenges)) {
      c.error.clear();
    } else {
      c.error = make_error_code(Code::auth_failed);
    }
    return;
  }
  if (status == 407) {
    if (c.auth.Answer(challenges, c.authorization)) {
      Again(std::move(core));
      return;
    }
    if (!challenges.empty()) {
      c.error = make_error_code(Code::auth_failed);
      return;
    }
  }
  if (status < 0) {
    VLKC_LOG(VLKC_LOG_ERROR, "HTTP proxy reply has no HTTP/1.0 or HTTP/1.1 status line");
  } else {
    VLKC_LOG(VLKC_LOG_ERROR, "HTTP proxy refused the tunnel with status %d", status);
  }
  c.error = make_error_code(Code::bad_status);
}

// The next request after a 407: on the same connection once the refusal's body has been read,
// when the proxy keeps it (NTLM and Negotiate are bound to it), or on a new one, unless it
// continues an exchange that the closed connection took with it.
void Core::Again(Pointer core) {
  Core& c = *core;
  const std::string_view header = ReplyHeader(c.Reply());
  const std::size_t header_size = header.size();
  const Continuation next = ContinuationOf(header, kMaxRefusalBody);
  const std::size_t have = c.reply.size() - header_size;
  if (!next.keep_alive || have > next.body) {
    if (!c.auth.Reconnected()) {
      c.error = make_error_code(Code::auth_failed);
      return;
    }
    VLKC_LOG(VLKC_LOG_INFO, "HTTP proxy closes the connection; the next request goes on a new one");
    c.kept = false;
    ReachProxy(std::move(core), &Connected);
    return;
  }
  c.kept = true;
  c.body.assign(next.body - have, '\0');
  asio::async_read(c.socket, asio::buffer(c.body), Next(std::move(core), &BodyRead));
}

void Core::BodyRead(Pointer core, const std::error_code& ec) {
  if (Failed(*core, ec, "Failed to receive HTTP response: %s")) return;
  Connected(std::move(core));
}

// A proxy may close the connection it kept after its 407 without a word, before it reads the
// next request: writing that request fails, or the read of its reply ends before a byte came.
// The request then goes once more on a new connection; a second such end fails the attempt, and
// so does the first in the middle of an exchange bound to the connection.
bool Core::ClosedUnsaid(Pointer& core, const std::error_code& ec, bool nothing_read) {
  Core& c = *core;
  const bool closed = ec == asio::error::eof || ec == asio::error::connection_reset ||
                      ec == asio::error::broken_pipe || ec == asio::error::connection_aborted;
  if (!closed || !c.kept || c.reopened || !nothing_read) return false;
  if (!c.auth.Reconnected()) {
    c.error = make_error_code(Code::auth_failed);
    return true;
  }
  c.kept = false;
  c.reopened = true;
  VLKC_LOG(VLKC_LOG_WARNING,
           "HTTP proxy closed the connection after its 407 without saying so (%s); the request "
           "goes again on a new one",
           ec.message().c_str());
  ReachProxy(std::move(core), &Connected);
  return true;
}
}  // namespace

}  // namespace update::proxy::http
