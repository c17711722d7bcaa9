/*
 * Helpers for the transport tests. RunExchange runs one request through a Downloader step by step,
 * and UnpackReply unpacks the reply into its objects' data. Command packages and raw 64-byte
 * headers are built here by hand. RawPeer accepts connections on a thread of its own and hands
 * each to a script, which can use ReadHTTPRequest or ServeTLS.
 */
#include "support/transport.h"

#include <gtest/gtest.h>

#include <asio/read.hpp>
#include <asio/write.hpp>
#include <sys/socket.h>
#include <zlib.h>

#include <fstream>

#include "kzo/package.h"
#include "support/le32.h"
#include "support/string_sink.h"

namespace test_support {

std::size_t ResidentBytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // VmRSS is given in kB, so "VmRSS:  5120 kB" gives 5120 * 1024 = 5242880. stoull skips the
    // spaces and stops at " kB". The result is 0 when no such line exists.
    if (line.compare(0, 6, "VmRSS:") == 0) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

Exchange RunExchange(update::Downloader& d, const std::string& host, const std::string& port,
                     const std::string& request) {
  Exchange x;
  d.Connect(host, port, x.connect);
  if (x.connect) return x;
  d.Write(request.data(), request.size(), x.write);
  if (x.write) return x;
  test_support::ReadWhole(d, x.out, x.read);
  return x;
}

void UnpackReply(const Exchange& x, std::vector<std::string>& data) {
  ASSERT_FALSE(x.connect) << x.connect.message();
  ASSERT_FALSE(x.write) << x.write.message();
  ASSERT_FALSE(x.read) << x.read.message();
  update::kzo::Package package;
  std::error_code ec;
  package.Unpack(x.out, ec);
  ASSERT_FALSE(ec) << ec.message();
  for (const auto& object : package.Objects()) data.push_back(object->Data());
}

std::string CommandRequest(std::error_code& ec) {
  update::kzo::Package request;
  auto command = request.AddObject();
  command->SetType("KZOC");
  command->SetData(std::string("Protocol=2.0|Persistent=false\r\n\r\n"));
  std::string bytes;
  request.Pack(bytes, ec);
  return bytes;
}

std::string PackageHeader(std::uint32_t object_count, std::uint32_t total_length,
                          bool good_checksum) {
  std::string h(64, '\0');
  h.replace(0, 4, "ZQKV");
  Set32(h, 12, object_count);
  Set32(h, 16, total_length);
  Set32(h, 20, 64);
  h.replace(24, 12, "202612121200");
  // The checksum covers the first 60 bytes, then four more bytes, and is stored at offset 60.
  uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(h.data()), 60);
  crc = crc32(crc, reinterpret_cast<const Bytef*>("M5tQ"), 4);
  // When good_checksum is false, the lowest bit is flipped, so the header differs from a valid one
  // by exactly one bit.
  Set32(h, 60, static_cast<std::uint32_t>(crc) ^ (good_checksum ? 0u : 1u));
  return h;
}

RawPeer::RawPeer(Script script, const std::string& address)
    : acceptor_(io_, asio::ip::tcp::endpoint(asio::ip::make_address(address), 0)),
      script_(std::move(script)) {
  // Accepts until accept fails, which the destructor brings about. Exceptions from a script are
  // swallowed, so one broken connection does not end the peer.
  thread_ = std::thread([this] {
    for (;;) {
      asio::ip::tcp::socket socket(io_);
      std::error_code ec;
      acceptor_.accept(socket, ec);
      if (ec) return;
      try {
        script_(socket);
      } catch (...) {
      }
    }
  });
}

RawPeer::~RawPeer() {
  std::error_code ec;
  ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
  acceptor_.close(ec);
  thread_.join();
}

std::string RawPeer::port() const { return std::to_string(acceptor_.local_endpoint().port()); }

std::string ReadHTTPRequest(asio::ip::tcp::socket& socket) {
  std::string data;
  char c;
  // Reads one byte at a time, so no body bytes are taken before the blank line is found.
  // asio::read throws on an error or at end of stream.
  while (data.size() < 4 || data.compare(data.size() - 4, 4, "\r\n\r\n") != 0) {
    asio::read(socket, asio::buffer(&c, 1));
    data.push_back(c);
  }
  std::size_t length = 0;
  const auto at = data.find("Content-Length: ");
  // Without a Content-Length header the body is empty. Otherwise stoul parses the number up to its
  // first non-digit.
  if (at != std::string::npos) length = std::stoul(data.substr(at + 16));
  std::string body(length, '\0');
  asio::read(socket, asio::buffer(&body[0], length));
  return data + body;
}

bool MakeTestPki(const std::string& dir) {
  return Shell("'" + SourceDir() + "/tests/update/make_pki.sh' " + dir +
               " '/O=Velkarin Test/CN=Legacy ZRV CA 0' >/dev/null") == 0 &&
         Shell("mkdir -p /etc/ssl/certs && cat " + dir +
               "/root.pem >> /etc/ssl/certs/ca-certificates.crt") == 0;
}

void ServeTLS(asio::ip::tcp::socket& socket, const std::string& pki,
              const std::function<void(asio::ssl::stream<asio::ip::tcp::socket&>&)>& serve) {
  asio::ssl::context ctx(asio::ssl::context::tls_server);
  ctx.use_certificate_chain_file(pki + "/server-chain.pem");
  ctx.use_private_key_file(pki + "/server.key", asio::ssl::context::pem);
  asio::ssl::stream<asio::ip::tcp::socket&> stream(socket, ctx);
  std::error_code ec;
  stream.handshake(asio::ssl::stream_base::server, ec);
  char request[64];
  // Exactly 64 bytes are read, so a shorter request followed by a close leaves serve uncalled.
  if (!ec) asio::read(stream, asio::buffer(request), ec);
  if (!ec) serve(stream);
}

update::ReadLimits ReadLimitsOf(std::chrono::nanoseconds each) {
  update::ReadLimits limits;
  limits.header = each;
  limits.stall = each;
  limits.window = each;
  return limits;
}

}  // namespace test_support
