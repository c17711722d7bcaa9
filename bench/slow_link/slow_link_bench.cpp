// Goodput of the plain-HTTP transport on a slow link: one response package (60 MiB by default)
// read through the transport with its default read bounds, from a loopback peer behind a
// token-bucket filter at the link rate (2 Mbit/s by default) with segments of the size real links
// carry (MTU 1500). Goal: the package's bytes arrive at no less than 0.90 of the link rate; the
// rest is the segments' own headers, the acknowledgements that share the bucket, and the read's
// overhead. The transport's log lines (a progress line every 10 s) go to standard error.
//
//   tests/sandbox build/bench/slow_link/slow_link_bench [MBIT_PER_S] [PACKAGE_MIB]
#include <asio/ip/tcp.hpp>
#include <asio/read_until.hpp>
#include <asio/streambuf.hpp>
#include <asio/write.hpp>
#include <zlib.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "support/string_sink.h"
#include "transport/legacy_downloader.h"

extern "C" void __wrap_vlkc_write_logv(const char*, int level, const char*, const char*, int,
                                       const char* format, ...) {
  if (level > 6) return;
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fputc('\n', stderr);
}

namespace {

constexpr double kGoal = 0.90;

// A response package of `body` bytes after its 64-byte header, written from the wire format.
std::string MakePackage(std::size_t body) {
  std::string p(64 + body, '\0');
  auto put32 = [&p](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[at + i] = static_cast<char>(v >> (8 * i));
  };
  p.replace(0, 4, "ZQKV");
  put32(12, 1);
  put32(16, static_cast<std::uint32_t>(body));
  put32(20, 64);
  uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(p.data()), 60);
  crc = crc32(crc, reinterpret_cast<const Bytef*>("M5tQ"), 4);
  put32(60, static_cast<std::uint32_t>(crc));
  // Bytes that no layer on the way could shrink.
  std::uint32_t x = 2463534242u;
  for (std::size_t i = 64; i < p.size(); ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    p[i] = static_cast<char>(x);
  }
  return p;
}

// The link: the loopback interface with real segment sizes behind a token bucket.
bool ShapeLink(double mbit) {
  char command[256];
  std::snprintf(command, sizeof command,
                "ip link set lo mtu 1500 && tc qdisc replace dev lo root tbf rate %.0fkbit "
                "burst 32kb latency 400ms",
                mbit * 1000);
  return std::system(command) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  const double mbit = argc > 1 ? std::atof(argv[1]) : 2.0;
  const double mib = argc > 2 ? std::atof(argv[2]) : 60.0;
  if (!(mbit > 0) || !(mib > 0)) {
    std::fprintf(stderr, "usage: %s [MBIT_PER_S] [PACKAGE_MIB]\n", argv[0]);
    return 2;
  }
  if (!ShapeLink(mbit)) {
    std::fprintf(stderr, "cannot shape the loopback link (run this in tests/sandbox)\n");
    return 1;
  }
  const std::string package = MakePackage(static_cast<std::size_t>(mib * (1 << 20)) - 64);

  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  std::thread peer([&acceptor, &package] {
    asio::ip::tcp::socket s(acceptor.get_executor());
    acceptor.accept(s);
    asio::streambuf request;
    asio::read_until(s, request, "\r\n\r\n");
    const std::string head =
        "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(package.size()) + "\r\n\r\n";
    std::error_code ec;
    asio::write(s, asio::buffer(head), ec);
    asio::write(s, asio::buffer(package), ec);
    char c;
    while (!ec) s.read_some(asio::buffer(&c, 1), ec);
  });

  auto d = std::make_unique<update::LegacyDownloader>();
  std::error_code ec;
  d->Connect("127.0.0.1", std::to_string(acceptor.local_endpoint().port()), ec);
  if (!ec) d->Write("r", 1, ec);
  std::string out;
  const auto start = std::chrono::steady_clock::now();
  if (!ec) test_support::ReadWhole(*d, out, ec);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  d.reset();  // the close the peer waits for
  peer.join();
  const bool whole = !ec && out == package;
  const double goodput = whole ? static_cast<double>(out.size()) * 8 / seconds / 1e6 : 0;
  std::printf("slow link: %.1f MiB package at %g Mbit/s %s in %.1f s, goodput %.2f Mbit/s\n",
              static_cast<double>(package.size()) / (1 << 20), mbit,
              whole ? "read" : ("failed: " + ec.message()).c_str(), seconds, goodput);
  const double ratio = goodput / mbit;
  std::printf("slow link goodput ratio %.2f (goal >= %.2f) %s\n", ratio, kGoal,
              ratio >= kGoal ? "met" : "MISSED");
  return whole ? 0 : 1;
}
