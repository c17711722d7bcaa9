/*
 * Holds what both transports share: how long each step before the read may take, the connection to
 * the server (directly or through the configured proxy, with fail-over), the handling of a reply
 * header, and the check of a package's announced length. Tunnel first reads the proxy's address.
 * It then runs the proxied leg as one timed step of ProxyTime, and on a failure with fail-over it
 * falls through to TunnelDirect. Every limit comes from timeout_ and from read_limits_ as it
 * stands when the step runs.
 */
#include "transport/downloader.h"

#include <asio/post.hpp>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "endpoint.h"
#include "error.h"
#include "kzo/error.h"
#include "kzo/package.h"
#include "proxy/handshake.h"
#include "proxy/none.h"
#include "proxy_type.h"
#include "task.h"
#include "transport/http_reply.h"
#include "vlkc_log.h"


namespace update {

Downloader::Downloader(std::int64_t timeout) : timeout_(timeout) {}

Downloader::~Downloader() = default;

void Downloader::SetProxy(const Attributes::Proxy& proxy) { proxy_ = proxy; }

std::chrono::nanoseconds Downloader::StepTime() const {
  // The smaller of the step limit drawn from timeout_ and what is left of the attempt's budget;
  // once the budget is spent, TimeLeft gives zero and so does the step.
  return std::min(task::StepLimit(timeout_), TimeLeft(read_limits_, ReadWatch::Clock::now()));
}

std::chrono::nanoseconds Downloader::ProxyTime() const {
  const std::chrono::nanoseconds step = StepTime();
  // Without fail-over the proxied leg may take the whole step. With it, 40 s left of the attempt
  // and a 60 s step limit give a step of 40 s and a leg of 20 s, leaving 20 s for the direct
  // connection.
  if (!proxy_.fail_over) return step;
  return std::min(step, TimeLeft(read_limits_, ReadWatch::Clock::now()) / 2);
}

void Downloader::CheckAttemptTime(const char* step, std::error_code& ec) const {
  // Only a failure is rewritten, and only when the budget is spent by now; a failure with time
  // left keeps its own code.
  if (!ec || TimeLeft(read_limits_, ReadWatch::Clock::now()) > std::chrono::nanoseconds::zero()) {
    return;
  }
  VLKC_LOG(VLKC_LOG_ERROR, "The attempt used up its time of %s (--max-time) in the %s",
           internal::Duration(read_limits_.budget).c_str(), step);
  ec = error::Code::attempt_too_long;
}

int Downloader::TakeReplyHeader(std::string_view header, std::error_code& ec,
                                const char* source, int line) {
  // Through a proxy, whatever answers may echo the credential (redact.h).
  const std::string shown = proxy::ShownHeader(header, ProxySecrets());
  // Logged under the caller's file and line, with the proxy's credential filtered out of the shown
  // text.
  vlkc_write_logv("", VLKC_LOG_INFO, source, __func__, line, "HTTP response:\n%s", shown.c_str());
  const int status = http_reply::StatusCode(header);
  // A 429 or 503 keeps its status and its Retry-After (empty when not sent) for AskedToWait and
  // ends the read; the status is returned in every case.
  if (http_reply::AsksToWait(status)) {
    asked_to_wait_ = WaitRequest{status, http_reply::Value(header, "Retry-After")};
    ec = error::Code::asked_to_wait;
  }
  return status;
}

proxy::Secrets Downloader::ProxySecrets() const {
  return proxy::Secrets(proxy_.username, proxy_.password.view());
}

void Downloader::Tunnel(asio::io_context& io, asio::ip::tcp::socket& socket,
                        const endpoint::Target& server, std::error_code& error) {
  error.clear();
  if (proxy_.type != proxy::Type::kNone) {
    VLKC_LOG(VLKC_LOG_INFO, "Connecting with proxy %s:%s (type: %s)",
             endpoint::HostText(proxy_.host).c_str(), proxy_.port.c_str(),
             proxy::NameOfType(proxy_.type));
    // A proxy's host and port are refused as a server's are, before anything resolves them.
    (void)endpoint::Read("proxy", proxy_.host, proxy_.port, error);
    // Both limits and the start are taken before the leg runs, so the check below compares the
    // leg's own elapsed time with the limit it was given.
    const std::chrono::nanoseconds step = StepTime();
    const std::chrono::nanoseconds limit = ProxyTime();
    const ReadWatch::Clock::time_point started = ReadWatch::Clock::now();
    // A proxy address refused by endpoint::Read skips the leg but still counts as a proxy failure,
    // so fail-over can reach the direct connection.
    if (!error) TunnelProxy(io, socket, server, limit, error);
    if (!error) return;
    VLKC_LOG(VLKC_LOG_ERROR, "Failed to connect to socket: %s", error.message().c_str());
    CheckAttemptTime("connection through the proxy", error);
    // Without fail-over the proxy's failure is final; a spent budget also ends here, since a
    // direct connection would have no time left.
    if (!proxy_.fail_over || error == error::Code::attempt_too_long) return;
    // Logged only when the leg was cut to half of the attempt's time (limit below step) and used
    // all of it, e.g. a 20 s limit against a 60 s step after 20 s have passed.
    if (limit < step && ReadWatch::Clock::now() - started >= limit) {
      VLKC_LOG(VLKC_LOG_ERROR,
               "The connection through the proxy used up its half of the attempt's time (%s of "
               "%s, --max-time); the direct connection has the other half",
               internal::Duration(limit).c_str(), internal::Duration(read_limits_.budget).c_str());
    }
    VLKC_LOG(VLKC_LOG_INFO, "Failed to connect to proxy, failing over to QOB");
  }
  // Reached with no proxy, or after a failed proxied leg with fail-over; TunnelDirect clears the
  // proxy's failure before it starts.
  TunnelDirect(io, socket, server, error);
  if (error) {
    VLKC_LOG(VLKC_LOG_ERROR, "Failed to connect to socket: %s", error.message().c_str());
  }
  CheckAttemptTime("connection", error);
}

void Downloader::TunnelProxy(asio::io_context& io, asio::ip::tcp::socket& socket,
                             const endpoint::Target& server, std::chrono::nanoseconds limit,
                             std::error_code& error) {
  // Closing the socket at the limit ends a pending write or read; the expiry also ends the
  // connect to the proxy. A name lookup and a GSS-API step, which no closing ends, are handed
  // the same limit as a time point.
  // The handshake starts as the step's first handler, so that what its start throws ends in
  // the step like anything its later handlers throw.
  proxy::Expiry expiry(task::Deadline(limit));
  asio::post(io, [this, &socket, &server, &expiry, &error] {
    proxy::StartHandshake(socket, proxy_, server.host, server.port, expiry, error);
  });
  task::RunFor(
      io, limit,
      [&expiry, &socket](std::error_code& ec) {
        expiry.Pass();
        socket.close(ec);
      },
      error);
}

void Downloader::TunnelDirect(asio::io_context& io, asio::ip::tcp::socket& socket,
                              const endpoint::Target& server, std::error_code& error) {
  error.clear();
  asio::post(io, [this, &io, &socket, &server, &error] {
    // StepTime is read when the handler runs, not when it is posted, so the direct leg is bounded
    // by what the proxied leg left of the attempt.
    proxy::none::Start(io, socket, server, error, StepTime());
  });
  std::error_code fault;
  task::internal::RunToEnd(io, fault);
  // A fault in running the context replaces whatever the connection reported; without one, the
  // connection's own result stands.
  if (fault) error = fault;
}

// The header's own check comes first; then an announced 2^30 + 1 bytes fails with EMSGSIZE and
// returns 0, while exactly 2^30 passes.
std::uint32_t PackageBodyLength(const std::string& head, std::error_code& ec) {
  const std::uint32_t total = kzo::Package::BodyLength(head.data(), head.size(), ec);
  if (ec) return 0;
  if (total > kMaxPackageLength) {
    ec = std::error_code(EMSGSIZE, std::system_category());
    return 0;
  }
  return total;
}

}  // namespace update
