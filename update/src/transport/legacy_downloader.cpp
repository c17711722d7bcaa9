#include "transport/legacy_downloader.h"

#include <asio/buffer.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include <cerrno>
#include <string_view>

#include "endpoint.h"
#include "error.h"
#include "http_header.h"
#include "kzo/error.h"
#include "kzo/package_format.h"
#include "proxy/redact.h"
#include "task.h"
#include "transport/http_reply.h"
#include "transport/reply_excerpt.h"
#include "transport/timed_read.h"
#include "vlkc_log.h"

namespace update {

namespace {

// The status a package comes with.
constexpr int kStatusOK = 200;

}  // namespace

LegacyDownloader::LegacyDownloader(std::int64_t timeout)
    : Downloader(timeout),
      io_(std::make_unique<asio::io_context>()),
      socket_(std::make_unique<asio::ip::tcp::socket>(*io_)) {}

LegacyDownloader::~LegacyDownloader() {
  if (socket_) {
    std::error_code ignored;
    socket_->close(ignored);
  }
  socket_.reset();
  io_.reset();
}

void LegacyDownloader::Connect(const std::string& host, const std::string& port,
                               std::error_code& ec) {
  const endpoint::Target server = endpoint::Read("server", host, port, ec);
  if (ec) return;
  Tunnel(*io_, *socket_, server, ec);
  if (!ec) host_ = server.host;
}

void LegacyDownloader::WriteStep(const void* data, size_t size, std::error_code& ec) {
  asio::async_write(*socket_, asio::buffer(data, size),
                    [&ec](const std::error_code& result, std::size_t) { ec = result; });
  task::RunFor(*io_, StepTime(), task::CloseSocket(*socket_), ec);
  CheckAttemptTime("request", ec);
}

void LegacyDownloader::Write(const void* data, size_t size, std::error_code& ec) {
  ec.clear();
  std::string header = "POST /zrvupdate HTTP/1.1\r\n";
  header += "User-Agent: Mozilla/4.0 (compatible; VLK 7.0.4.0796157; Windows NT 5.1)\r\n";
  header += "Host: " + host_ + "\r\n";
  header += "Cache-Control: no-cache\r\n";
  header += "Content-Length: " + std::to_string(size) + "\r\n";
  header += "\r\n";
  WriteStep(header.data(), header.size(), ec);
  if (ec) return;
  WriteStep(data, size, ec);
}

void LegacyDownloader::Read(PackageSink& sink, std::error_code& ec) {
  ec.clear();
  status_ = 0;
  length_named_ = false;
  asked_to_wait_.reset();
  // The bounds count from here, over the reply header and the package together.
  ReadWatch watch(read_limits_, ReadWatch::Clock::now());
  // The reply header and what came with it; past the package header, only how the body began.
  std::string head;
  ReadHTTPHeader(head, sink, watch, ec);
  // What waits below the reader's receive low-water mark has arrived all the same.
  const auto waiting = [this] {
    std::error_code unknown;  // then nothing is known to wait
    return static_cast<std::uint64_t>(socket_->available(unknown));
  };
  task::RunRead(*io_, watch, waiting, task::CloseSocket(*socket_), ec);
  if (ec && status_ != 0) NameNonPackage(head, ec);
}

void LegacyDownloader::NameNonPackage(const std::string& out, const std::error_code& ec) const {
  const bool empty = ec == error::Code::empty_response;
  // A reply that ends right after its header is no package when its status says so.
  const bool bare = ec == asio::error::eof && out.empty() && status_ != kStatusOK;
  if (!empty && !bare && !EndedOnNoPackage(ec, out)) return;
  std::string detail;
  if (status_ < 0) {
    detail = "no HTTP status";
  } else if (status_ != kStatusOK) {
    detail = "HTTP status " + std::to_string(status_);
  }
  if (empty) {
    // A Content-Length of 0 is a length: the line says which of the two the reply had.
    if (!detail.empty()) detail += ", ";
    detail += length_named_ ? "Content-Length 0" : "no Content-Length";
  }
  // Over a proxy, the reply came after the credential was sent.
  LogNotAPackage(detail, out, ProxySecrets());
}

void LegacyDownloader::ReadHTTPHeader(std::string& out, PackageSink& sink, ReadWatch& watch,
                                      std::error_code& ec) {
  out.clear();
  out.resize(kMaxHTTPHeaderLength);
  ReadHTTPHeaderFrom(out, 0, sink, watch, ec);
}

void LegacyDownloader::ReadHTTPHeaderFrom(std::string& out, std::size_t have, PackageSink& sink,
                                          ReadWatch& watch, std::error_code& ec) {
  // Reads take whatever the socket holds, so the start of the package may come with the
  // header; those bytes stay in `out` for ReadHTTPBody. Nothing is read past the header cap.
  socket_->async_read_some(
      asio::buffer(&out[have], out.size() - have),
      [this, &out, have, &sink, &watch, &ec](const std::error_code& result, std::size_t n) {
        if (!ReadGoesOn(watch, out, have, n, result, ec)) return;
        const std::size_t now = have + n;
        // Where the header ends is the one reader's rule, as for everything read of it.
        const std::size_t end = http_header::End(std::string_view(out.data(), now), have);
        if (end == std::string_view::npos) {
          if (now >= kMaxHTTPHeaderLength) {
            ec = std::error_code(EMSGSIZE, std::system_category());
            return;
          }
          ReadHTTPHeaderFrom(out, now, sink, watch, ec);
          return;
        }
        const std::string header = out.substr(0, end);
        status_ = TakeReplyHeader(header, ec);
        if (ec) return;
        // From here `out` holds what came of the body, also when the reply proves no package.
        out.resize(now);
        out.erase(0, end);
        // The Content-Length tells an empty reply from one that carries a package; the package
        // is framed by its own header, which alone sizes the read (docs/signing.md, section 1).
        length_named_ = http_reply::Value(header, "Content-Length").has_value();
        if (GetContentLength(header) == 0) {
          ec = error::Code::empty_response;
          return;
        }
        ReadHTTPBody(out, sink, watch, ec);
      });
}

std::int32_t LegacyDownloader::GetContentLength(const std::string& header) const {
  return http_reply::ContentLength(header);
}

void LegacyDownloader::ReadHTTPBody(std::string& out, PackageSink& sink, ReadWatch& watch,
                                    std::error_code& ec) {
  if (out.size() >= kzo::PackageFormat::kHeaderSize) {
    AsyncFeedPackage(*socket_, sink, out, watch, ec);
    return;
  }
  const std::size_t have = out.size();
  out.resize(kzo::PackageFormat::kHeaderSize);
  asio::async_read(
      *socket_, asio::buffer(&out[have], kzo::PackageFormat::kHeaderSize - have),
      [this, &out, have, &sink, &watch, &ec](const std::error_code& result, std::size_t n) {
        if (ReadGoesOn(watch, out, have, n, result, ec)) {
          AsyncFeedPackage(*socket_, sink, out, watch, ec);
        }
      });
}

}  // namespace update
