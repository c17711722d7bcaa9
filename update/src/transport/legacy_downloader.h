// The plain-HTTP transport: the request package goes out as the body of one POST request, the
// response package comes back as the body of the reply.
#pragma once

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <system_error>

#include "transport/downloader.h"

namespace update {

class LegacyDownloader : public Downloader {
 public:
  explicit LegacyDownloader(std::int64_t timeout = kDefaultStepLimit);
  ~LegacyDownloader() override;

  void Connect(const std::string& host, const std::string& port, std::error_code& ec) override;
  void Write(const void* data, size_t size, std::error_code& ec) override;
  void Read(PackageSink& sink, std::error_code& ec) override;

  // Asynchronous parts of Read: the reply header up to its empty line, then the package into
  // `sink`. Each tells `watch` what arrives and ends by storing its result in `ec`. ReadHTTPBody
  // starts from `out` holding the bytes that followed the header's empty line; `out` keeps the
  // start of the body (the package header and what came with it), for the line that names a
  // reply that is no package.
  void ReadHTTPHeader(std::string& out, PackageSink& sink, ReadWatch& watch, std::error_code& ec);
  void ReadHTTPBody(std::string& out, PackageSink& sink, ReadWatch& watch, std::error_code& ec);

  // The body's length that `header` announces (http_reply::ContentLength): 0 when it announces
  // none, which makes the reply an empty one. Any other value only says that a body follows:
  // the package's own header sizes the read, whether the value is shorter or longer.
  std::int32_t GetContentLength(const std::string& header) const;

 private:
  void WriteStep(const void* data, size_t size, std::error_code& ec);
  // The header read once `have` bytes of `out` (sized to the header cap) have arrived.
  void ReadHTTPHeaderFrom(std::string& out, std::size_t have, PackageSink& sink,
                          ReadWatch& watch, std::error_code& ec);
  // After a failed read whose reply header had come: says so when the reply is no update
  // package (`out` holding what came of its body).
  void NameNonPackage(const std::string& out, const std::error_code& ec) const;

  std::unique_ptr<asio::io_context> io_;
  std::unique_ptr<asio::ip::tcp::socket> socket_;
  std::string host_;
  // The status code of the last reply header read; 0 before one has come, -1 when its status
  // line holds none.
  int status_ = 0;
  // Whether the last reply header read named a Content-Length: an empty reply says which it
  // had, a length of 0 or none.
  bool length_named_ = false;
};

}  // namespace update
