// Throughput of the plain-HTTP and TLS transports reading one 256 MiB response package over
// loopback, against a plain socket copy of the same bytes measured in the same run.
// Goals: plain HTTP at least 0.8 of the socket copy, TLS at least 0.5.
#include "legacy_downloader.h"
#include "tls_downloader.h"

#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/read_until.hpp>
#include <asio/streambuf.hpp>
#include <asio/ssl.hpp>
#include <asio/write.hpp>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

extern "C" void __wrap_vlkc_write_logv(const char*, int, const char*, const char*, int,
                                       const char*, ...) {}

namespace {

constexpr std::size_t kBody = std::size_t{256} << 20;
constexpr int kRounds = 3;
const std::string kDir = "/tmp/transport-bench";

std::string MakePackage() {
  std::string p(64 + kBody, '\0');
  auto put32 = [&p](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[at + i] = static_cast<char>(v >> (8 * i));
  };
  p.replace(0, 4, "ZQKV");
  put32(12, 1);
  put32(16, static_cast<std::uint32_t>(kBody));
  put32(20, 64);
  uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(p.data()), 60);
  crc = crc32(crc, reinterpret_cast<const Bytef*>("M5tQ"), 4);
  put32(60, static_cast<std::uint32_t>(crc));
  for (std::size_t i = 64; i < p.size(); i += 4096) p[i] = static_cast<char>(i >> 12);
  return p;
}

// Accepts one connection on a thread and runs `serve` on it.
class OneShotServer {
 public:
  explicit OneShotServer(std::function<void(asio::ip::tcp::socket&)> serve)
      : acceptor_(io_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    thread_ = std::thread([this, serve] {
      asio::ip::tcp::socket s(io_);
      acceptor_.accept(s);
      serve(s);
    });
  }
  ~OneShotServer() { thread_.join(); }
  std::string port() const { return std::to_string(acceptor_.local_endpoint().port()); }

 private:
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
};

void WaitClose(asio::ip::tcp::socket& s) {
  char c;
  std::error_code ec;
  while (!ec) s.read_some(asio::buffer(&c, 1), ec);
}

double Seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double SocketCopy(const std::string& package) {
  OneShotServer server([&](asio::ip::tcp::socket& s) { asio::write(s, asio::buffer(package)); });
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  s.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"),
                                    static_cast<unsigned short>(std::stoi(server.port()))));
  const auto start = std::chrono::steady_clock::now();
  std::string out(package.size(), '\0');
  asio::read(s, asio::buffer(&out[0], out.size()));
  return Seconds(start);
}

double PlainHTTP(const std::string& package) {
  OneShotServer server([&](asio::ip::tcp::socket& s) {
    asio::streambuf request;
    asio::read_until(s, request, "\r\n\r\n");
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " +
                             std::to_string(package.size()) + "\r\n\r\n";
    asio::write(s, asio::buffer(head));
    asio::write(s, asio::buffer(package));
    WaitClose(s);
  });
  update::LegacyDownloader d;
  std::error_code ec;
  d.Connect("127.0.0.1", server.port(), ec);
  const std::string request = "r";
  d.Write(request.data(), request.size(), ec);
  const auto start = std::chrono::steady_clock::now();
  std::string out;
  d.Read(out, ec);
  const double t = Seconds(start);
  if (ec || out.size() != package.size()) {
    std::fprintf(stderr, "plain HTTP read failed: %s\n", ec.message().c_str());
    std::exit(1);
  }
  return t;
}

double TLS(const std::string& package) {
  OneShotServer server([&](asio::ip::tcp::socket& s) {
    asio::ssl::context ctx(asio::ssl::context::tls_server);
    ctx.use_certificate_chain_file(kDir + "/server.pem");
    ctx.use_private_key_file(kDir + "/server.key", asio::ssl::context::pem);
    asio::ssl::stream<asio::ip::tcp::socket&> tls(s, ctx);
    tls.handshake(asio::ssl::stream_base::server);
    char head[64];
    asio::read(tls, asio::buffer(head));
    asio::write(tls, asio::buffer(package));
    std::error_code ec;
    char c;
    tls.read_some(asio::buffer(&c, 1), ec);
  });
  update::TLSDownloader d;
  std::error_code ec;
  d.Connect("localhost", server.port(), ec);
  if (ec) {
    std::fprintf(stderr, "TLS connect failed: %s\n", ec.message().c_str());
    std::exit(1);
  }
  const std::string request(64, 'r');
  d.Write(request.data(), request.size(), ec);
  const auto start = std::chrono::steady_clock::now();
  std::string out;
  d.Read(out, ec);
  const double t = Seconds(start);
  if (ec || out.size() != package.size()) {
    std::fprintf(stderr, "TLS read failed: %s\n", ec.message().c_str());
    std::exit(1);
  }
  return t;
}

}  // namespace

int main() {
  // A server certificate for localhost, trusted through the system bundle of the sandbox.
  const std::string make =
      "mkdir -p " + kDir + " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 "
      "-nodes -days 1 -subj /CN=localhost -addext subjectAltName=DNS:localhost -keyout " + kDir +
      "/server.key -out " + kDir + "/server.pem 2>/dev/null && mkdir -p /etc/ssl/certs && cat " +
      kDir + "/server.pem >> /etc/ssl/certs/ca-certificates.crt";
  if (std::system(make.c_str()) != 0) {
    std::fprintf(stderr, "cannot make the server certificate (run this in tests/sandbox)\n");
    return 1;
  }
  const std::string package = MakePackage();
  double socket_copy = 1e9, plain = 1e9, tls = 1e9;
  for (int i = 0; i < kRounds; ++i) {
    socket_copy = std::min(socket_copy, SocketCopy(package));
    plain = std::min(plain, PlainHTTP(package));
    tls = std::min(tls, TLS(package));
  }
  const double mib = static_cast<double>(package.size()) / (1 << 20);
  std::printf("package: %.0f MiB, best of %d rounds\n", mib, kRounds);
  std::printf("socket copy : %8.1f MiB/s\n", mib / socket_copy);
  std::printf("plain HTTP  : %8.1f MiB/s  ratio %.2f (goal >= 0.80)\n", mib / plain, socket_copy / plain);
  std::printf("TLS         : %8.1f MiB/s  ratio %.2f (goal >= 0.50)\n", mib / tls, socket_copy / tls);
  return 0;
}
