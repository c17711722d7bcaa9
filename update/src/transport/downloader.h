// The transport interface of the distribution-server exchange: one request package out, one
// response package in, over plain HTTP (LegacyDownloader) or TLS (TLSDownloader).
//
// Every operation is synchronous for its caller: the transport drives its own I/O context on
// the calling thread, one timed step at a time (task.h); the read of the response is bounded by
// what arrives instead (read_limits.h, timed_read.h). Failures are reported only through
// the std::error_code out-parameter, which each operation clears on entry. What the step's
// handlers throw ends in the step (task.h); what the transport's own code throws around them
// (memory exhausted, a failing library call that has no error_code form) is not caught here:
// it ends the exchange, whose boundary reports it (zrv.cpp).
//
// How the asynchronous state of the connection code (proxy/) is owned: proxy/chain.h.
#pragma once

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include <chrono>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "attributes.h"
#include "endpoint.h"
#include "kzo/package_format.h"
#include "proxy/redact.h"
#include "transport/package_sink.h"
#include "transport/read_limits.h"
#include "transport/receive.h"

namespace update {

// The step limit every transport starts with, in seconds.
inline constexpr std::int64_t kDefaultStepLimit = 60;

// Largest response package accepted (bytes after its 64-byte header). A larger announced
// length fails the read with EMSGSIZE before anything is allocated for it.
inline constexpr std::uint32_t kMaxPackageLength = 1u << 30;

// Largest plain-HTTP reply header accepted, up to and including its empty line.
inline constexpr std::size_t kMaxHTTPHeaderLength = 64 * 1024;

// The first step of every handler of a read of the response into a string (the reply header,
// the package header, an HTTP reply in its place): the `n` bytes that came count for the read's
// bounds. When the read failed, `out` keeps its first `have` bytes and those `n`, `ec` takes the
// failure, and the answer is false: the handler ends there. A handler that takes the end of the
// stream as the end of an HTTP reply passes no failure for it. The rest of the package, read
// into the reception's buffer, is counted by receive::AsyncFeedRest, which hands the bytes that
// came with a failure to the sink before it ends.
inline bool ReadGoesOn(ReadWatch& watch, std::string& out, std::size_t have, std::size_t n,
                       const std::error_code& result, std::error_code& ec) {
  watch.Arrived(n, ReadWatch::Clock::now());
  if (!result) return true;
  out.resize(have + n);
  ec = result;
  return false;
}

class Downloader {
 public:
  explicit Downloader(std::int64_t timeout = kDefaultStepLimit);
  virtual ~Downloader();

  Downloader(const Downloader&) = delete;
  Downloader& operator=(const Downloader&) = delete;

  virtual void Connect(const std::string& host, const std::string& port, std::error_code& ec) = 0;
  virtual void Write(const void* data, size_t size, std::error_code& ec) = 0;
  // Reads the response's package into `sink`, from its header on, as it arrives.
  virtual void Read(PackageSink& sink, std::error_code& ec) = 0;

  void SetProxy(const Attributes::Proxy& proxy);
  // The bounds of Read, in place of the step limit (read_limits.h).
  void SetReadLimits(const ReadLimits& limits) { read_limits_ = limits; }

  // A server's request to wait (HTTP 429 or 503) that ended the last Read with
  // error::Code::asked_to_wait: its status and its Retry-After value, if it sent one.
  struct WaitRequest {
    int status = 0;
    std::optional<std::string> retry_after;
  };
  const std::optional<WaitRequest>& AskedToWait() const { return asked_to_wait_; }

  std::int64_t Timeout() const { return timeout_; }
  const ReadLimits& Limits() const { return read_limits_; }
  // The limit of a step before the read: the step limit, or what is left of the attempt's time
  // (--max-time) when that is less, so that no step outlasts the attempt.
  std::chrono::nanoseconds StepTime() const;
  // The limit of the proxied leg (the proxy's lookup, the connect to it, its handshake with any
  // GSS-API step): StepTime(); with fail-over, at most half of what is left of the attempt's
  // time, so that a leg that is given up leaves the direct connection the other half.
  std::chrono::nanoseconds ProxyTime() const;

  // Connects `socket` to `server` (as endpoint::Read made it), directly or through the
  // configured proxy, whose host and port are read the same way first; runs `io` itself. On
  // success the socket carries the transport's own bytes to the server end to end.
  void Tunnel(asio::io_context& io, asio::ip::tcp::socket& socket,
              const endpoint::Target& server, std::error_code& error);

 protected:
  // After `step` (a step before the read) failed: when the attempt's time ran out during it, one
  // line says so and the failure becomes error::Code::attempt_too_long.
  void CheckAttemptTime(const char* step, std::error_code& ec) const;

  // What both transports do with a reply header that came (`header`, up to its empty line or
  // the end of the stream): log it as the filter of proxy/redact.h shows it, and read its
  // status, which it returns (http_reply::StatusCode). A status that asks to wait ends the read:
  // the request is kept for AskedToWait and `ec` becomes error::Code::asked_to_wait. The line is
  // logged as the caller's own (`source`, `line`): the log names the transport that read it.
  int TakeReplyHeader(std::string_view header, std::error_code& ec,
                      const char* source = __builtin_FILE(), int line = __builtin_LINE());

  // What a reply may echo of the request: over a proxy, the credential it was sent.
  proxy::Secrets ProxySecrets() const;

  Attributes::Proxy proxy_;
  std::int64_t timeout_;
  ReadLimits read_limits_;
  std::optional<WaitRequest> asked_to_wait_;

 private:
  // The proxied attempt (proxy name resolution, connect and handshake) as one timed step of
  // `limit` (ProxyTime).
  void TunnelProxy(asio::io_context& io, asio::ip::tcp::socket& socket,
                   const endpoint::Target& server, std::chrono::nanoseconds limit,
                   std::error_code& error);
  // The direct connection: the resolved addresses of both families, within one step limit.
  void TunnelDirect(asio::io_context& io, asio::ip::tcp::socket& socket,
                    const endpoint::Target& server, std::error_code& error);
};

// Checks the package header at the start of `head` (at least kzo::PackageFormat::kHeaderSize bytes)
// and returns the number of bytes that follow it: protocol error 7 when the header's checksum does
// not match, EMSGSIZE when the length is beyond kMaxPackageLength.
std::uint32_t PackageBodyLength(const std::string& head, std::error_code& ec);

// The read from the package header on, once it stands at the start of `out` with whatever came
// after it: checks the header (PackageBodyLength), then feeds the package, and no byte past it,
// from `stream` into `sink` (receive::AsyncFeed), and ends by storing the result in `ec`. When
// the header fails its check, `out` keeps just that header, for the line that names a reply
// that is no package.
template <typename Stream>
void AsyncFeedPackage(Stream& stream, PackageSink& sink, std::string& out, ReadWatch& watch,
                      std::error_code& ec) {
  const std::uint32_t total = PackageBodyLength(out, ec);
  if (ec) {
    out.resize(kzo::PackageFormat::kHeaderSize);
    return;
  }
  const std::uint64_t end = kzo::PackageFormat::kHeaderSize + std::uint64_t{total};
  // Bytes past the package that came with its header are not part of the response.
  if (out.size() > end) out.resize(static_cast<std::size_t>(end));
  watch.HeaderArrived(out.size(), end, ReadWatch::Clock::now());
  receive::AsyncFeed(stream, sink, out, end, watch,
                     [&ec](const std::error_code& done) { ec = done; });
}

}  // namespace update
