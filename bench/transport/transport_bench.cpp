// Throughput of the plain-HTTP and TLS transports reading one 256 MiB response package over
// loopback, each against the fastest reader of the same kind measured in the same run. Plain
// HTTP against a plain socket copy of the same bytes: taken with plain receive calls into fresh
// memory of the final size, as fast as a program can; goal at least 0.9. TLS against bare
// OpenSSL: a plain SSL_read loop of this benchmark's own over the same peer and package, into
// fresh memory of the final size; goal at least 0.85. TLS against the socket copy is printed
// too, without a goal: the peer's own encryption bounds it, whatever the client does. Also shows
// the resident memory each read added, against what arrived, how fast the TLS peer can encrypt
// and send at all ("TLS peer alone"), and deciphering alone.
//
//   tests/sandbox build/bench/transport/transport_bench [ROUNDS]
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/read_until.hpp>
#include <asio/streambuf.hpp>
#include <asio/write.hpp>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "c_ptr.h"
#include "ssl_ptr.h"
#include "transport/legacy_downloader.h"
#include "transport/package_sink.h"
#include "transport/receive.h"
#include "transport/tls_downloader.h"

extern "C" void __wrap_vlkc_write_logv(const char*, int, const char*, const char*, int,
                                       const char*, ...) {}

namespace {

constexpr std::size_t kBody = std::size_t{256} << 20;
constexpr int kDefaultRounds = 5;
const std::string kDir = "/tmp/transport-bench";

using SslCtxPtr = base::CPtr<SSL_CTX, SSL_CTX_free>;
using SslPtr = base::CPtr<SSL, SSL_free>;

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

// Every row sends from the same processor and reads on the same two, so that no row gains or
// loses by where the scheduler put its threads: on loopback the two ends' placement moves the
// throughput more than the code does.
constexpr int kPeerProcessor = 1;
constexpr int kReaderProcessors[] = {0, 2};

void RunOn(std::initializer_list<int> processors) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int p : processors) CPU_SET(p, &set);
  // Advice for steadier figures only; where it cannot be had the threads run where they may.
  (void)pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

// Accepts one connection on a thread and runs `serve` on it.
class OneShotServer {
 public:
  explicit OneShotServer(std::function<void(asio::ip::tcp::socket&)> serve)
      : acceptor_(io_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    thread_ = std::thread([this, serve] {
      RunOn({kPeerProcessor});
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

std::size_t StatusKiB(const char* field) {
  const base::FilePtr f(std::fopen("/proc/self/status", "r"));
  if (!f) return 0;
  char line[256];
  std::size_t value = 0;
  const std::size_t n = std::strlen(field);
  while (std::fgets(line, sizeof line, f.get())) {
    if (std::strncmp(line, field, n) == 0 && line[n] == ':') {
      value = std::strtoull(line + n + 1, nullptr, 10);
      break;
    }
  }
  return value;
}

// The peak of resident memory that a read adds to what the process held when it started.
class ResidentGrowth {
 public:
  ResidentGrowth() {
    // Restarts the process's peak (VmHWM) from what it holds now.
    if (const base::FilePtr f{std::fopen("/proc/self/clear_refs", "w")}) std::fputs("5", f.get());
    before_ = StatusKiB("VmRSS");
  }
  double MiB() const {
    const std::size_t peak = StatusKiB("VmHWM");
    return peak > before_ ? static_cast<double>(peak - before_) / 1024 : 0;
  }

 private:
  std::size_t before_ = 0;
};

struct Result {
  double seconds = 1e9;
  double busy = 0;          // processor time of the reading thread, against `seconds`
  double resident_mib = 0;  // added by the read, at its peak
  void Keep(const Result& r) {
    if (r.seconds < seconds) {
      seconds = r.seconds;
      busy = r.busy;
    }
    resident_mib = std::max(resident_mib, r.resident_mib);
  }
};

double ThreadSeconds() {
  rusage u{};
  getrusage(RUSAGE_THREAD, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The wall time of a read and how busy its thread was: a reader busy all along is what limits
// the transfer; one that waits is held back by its peer.
class Stopwatch {
 public:
  void Stop(Result& r) const {
    r.seconds = Seconds(start_);
    r.busy = (ThreadSeconds() - processor_) / r.seconds;
  }

 private:
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  double processor_ = ThreadSeconds();
};

// The bytes taken with plain receive calls into fresh memory of the final size: straight into
// it, or (`through_buffer`) through a 1 MiB buffer that stays in cache, copied on from there.
// Which of the two is faster depends on the machine; the benchmark counts the faster.
Result SocketCopy(const std::string& package, bool through_buffer) {
  OneShotServer server([&](asio::ip::tcp::socket& s) { asio::write(s, asio::buffer(package)); });
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  s.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"),
                                    static_cast<unsigned short>(std::stoi(server.port()))));
  Result r;
  const ResidentGrowth growth;
  const Stopwatch watch;
  // Fresh, untouched memory (no zero fill).
  std::unique_ptr<char[]> out(new char[package.size()]);
  if (through_buffer) {
    constexpr std::size_t kBuffer = 1 << 20;
    std::unique_ptr<char[]> buffer(new char[kBuffer]);
    for (std::size_t have = 0; have < package.size();) {
      const std::size_t n =
          s.read_some(asio::buffer(buffer.get(), std::min(kBuffer, package.size() - have)));
      std::memcpy(out.get() + have, buffer.get(), n);
      have += n;
    }
  } else {
    for (std::size_t have = 0; have < package.size();) {
      have += s.read_some(asio::buffer(out.get() + have, package.size() - have));
    }
  }
  watch.Stop(r);
  r.resident_mib = growth.MiB();
  return r;
}

// Takes a package into fresh, untouched memory of its size, as the raw reads do; bytes past it
// fail the read.
class FreshMemorySink final : public update::PackageSink {
 public:
  explicit FreshMemorySink(std::size_t size) : out_(new char[size]), size_(size) {}
  void Take(const char* data, std::size_t size, std::error_code& ec) override {
    ec.clear();
    if (size > size_ - have_) {
      ec = std::make_error_code(std::errc::message_size);
      return;
    }
    std::memcpy(out_.get() + have_, data, size);
    have_ += size;
  }
  bool Holds(const std::string& package) const {
    return have_ == package.size() && std::memcmp(out_.get(), package.data(), have_) == 0;
  }

 private:
  std::unique_ptr<char[]> out_;
  std::size_t size_;
  std::size_t have_ = 0;
};

// Connects `d`, sends `request` and measures the read of the reply: its time and the growth of
// resident memory. Exits when a step fails or the reply is not `package`.
Result MeasureRead(update::Downloader& d, const char* name, const std::string& host,
                   const std::string& port, const std::string& request, const std::string& package) {
  std::error_code ec;
  d.Connect(host, port, ec);
  if (ec) {
    std::fprintf(stderr, "%s connect failed: %s\n", name, ec.message().c_str());
    std::exit(1);
  }
  d.Write(request.data(), request.size(), ec);
  Result r;
  const ResidentGrowth growth;
  const Stopwatch watch;
  // The bytes go where the raw reads put theirs: fresh memory of the final size.
  FreshMemorySink sink(package.size());
  d.Read(sink, ec);
  watch.Stop(r);
  r.resident_mib = growth.MiB();
  if (ec || !sink.Holds(package)) {
    std::fprintf(stderr, "%s read failed: %s\n", name, ec.message().c_str());
    std::exit(1);
  }
  return r;
}

Result PlainHTTP(const std::string& package) {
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
  return MeasureRead(d, "plain HTTP", "127.0.0.1", server.port(), "r", package);
}

// The TLS peer speaks OpenSSL straight over its socket, without a stream layer's extra copies,
// so that its own encryption and sending keep ahead of the client being measured.
void ServeTLS(asio::ip::tcp::socket& s, const std::string& package) {
  const SslCtxPtr owned_ctx(SSL_CTX_new(TLS_server_method()));
  SSL_CTX* ctx = owned_ctx.get();
  if (!ctx || SSL_CTX_use_certificate_chain_file(ctx, (kDir + "/server.pem").c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, (kDir + "/server.key").c_str(), SSL_FILETYPE_PEM) != 1) {
    std::fprintf(stderr, "TLS peer: cannot load its certificate\n");
    std::exit(1);
  }
  // The decipher bound printed below assumes the cipher TLS 1.3 picks first on both ends.
  SSL_CTX_set_ciphersuites(ctx, "TLS_AES_256_GCM_SHA384");
  const SslPtr owned_ssl(SSL_new(ctx));
  SSL* ssl = owned_ssl.get();
  SSL_set_fd(ssl, s.native_handle());
  char head[64];
  std::size_t got = 0;
  bool ok = SSL_accept(ssl) == 1;
  while (ok && got < sizeof head) {
    const int n = SSL_read(ssl, head + got, static_cast<int>(sizeof head - got));
    ok = n > 0;
    got += ok ? static_cast<std::size_t>(n) : 0;
  }
  for (std::size_t sent = 0; ok && sent < package.size();) {
    const int n = SSL_write(ssl, package.data() + sent,
                            static_cast<int>(std::min<std::size_t>(package.size() - sent, 1 << 24)));
    ok = n > 0;
    sent += ok ? static_cast<std::size_t>(n) : 0;
  }
  // The end of the bytes for a client that reads the records without deciphering them.
  if (ok) ::shutdown(s.native_handle(), SHUT_WR);
  WaitClose(s);
}

// A TLS client on OpenSSL alone over a connected socket (no certificate checks), its request
// sent: what the two reference rows below read with.
class BareClient {
 public:
  explicit BareClient(const std::string& port) : socket_(io_) {
    socket_.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"),
                                            static_cast<unsigned short>(std::stoi(port))));
    SSL_set_fd(ssl_.get(), socket_.native_handle());
    const std::string request(64, 'r');
    if (SSL_connect(ssl_.get()) != 1 || SSL_write(ssl_.get(), request.data(), 64) != 64) {
      std::fprintf(stderr, "bare TLS client failed\n");
      std::exit(1);
    }
  }
  BareClient(const BareClient&) = delete;
  BareClient& operator=(const BareClient&) = delete;

  asio::ip::tcp::socket& socket() { return socket_; }
  SSL* ssl() { return ssl_.get(); }

 private:
  asio::io_context io_;
  asio::ip::tcp::socket socket_;
  SslCtxPtr ctx_{SSL_CTX_new(TLS_client_method())};
  SslPtr ssl_{SSL_new(ctx_.get())};
};

// The records of the TLS peer taken as they come and thrown away, not deciphered: how fast the
// peer itself can encrypt and send. No TLS client of this peer can receive faster.
Result TLSPeerAlone(const std::string& package) {
  OneShotServer server([&](asio::ip::tcp::socket& s) { ServeTLS(s, package); });
  BareClient client(server.port());
  Result r;
  const Stopwatch watch;
  std::unique_ptr<char[]> buffer(new char[1 << 20]);
  std::error_code ec;
  while (!ec) client.socket().read_some(asio::buffer(buffer.get(), 1 << 20), ec);
  watch.Stop(r);
  return r;
}

Result TLS(const std::string& package) {
  OneShotServer server([&](asio::ip::tcp::socket& s) { ServeTLS(s, package); });
  update::TLSDownloader d;
  return MeasureRead(d, "TLS", "localhost", server.port(), std::string(64, 'r'), package);
}

// What the TLS transport is measured against: a TLS client with no stream layer at all, OpenSSL
// reading the socket itself straight into fresh memory of the final size.
Result BareTLS(const std::string& package) {
  OneShotServer server([&](asio::ip::tcp::socket& s) { ServeTLS(s, package); });
  BareClient client(server.port());
  Result r;
  const ResidentGrowth growth;
  const Stopwatch watch;
  std::unique_ptr<char[]> out(new char[package.size()]);
  for (std::size_t have = 0; have < package.size();) {
    const int n = SSL_read(client.ssl(), out.get() + have,
                           static_cast<int>(std::min<std::size_t>(package.size() - have, 1 << 24)));
    if (n <= 0) {
      std::fprintf(stderr, "bare TLS read failed\n");
      std::exit(1);
    }
    have += static_cast<std::size_t>(n);
  }
  watch.Stop(r);
  r.resident_mib = growth.MiB();
  SSL_shutdown(client.ssl());
  return r;
}

// Deciphering the same bytes with the cipher the connection used, in records of the size TLS
// sends, into one buffer that stays in cache (the socket copy already pays for fresh memory):
// what a TLS receiver must spend on top of the socket copy, whatever its code.
Result Decipher(const std::string& package) {
  constexpr std::size_t kRecord = 16384;
  const unsigned char key[32] = {1};
  unsigned char iv[12] = {2};
  unsigned char tag[16] = {};
  std::string sealed(package.size(), '\0');
  const update::CipherCtxPtr owned(EVP_CIPHER_CTX_new());
  EVP_CIPHER_CTX* c = owned.get();
  int n = 0;
  for (std::size_t at = 0; at < package.size(); at += kRecord) {
    const int len = static_cast<int>(std::min(kRecord, package.size() - at));
    EVP_EncryptInit_ex(c, EVP_aes_256_gcm(), nullptr, key, iv);
    EVP_EncryptUpdate(c, reinterpret_cast<unsigned char*>(&sealed[at]), &n,
                      reinterpret_cast<const unsigned char*>(package.data() + at), len);
  }
  Result r;
  unsigned char out[kRecord];
  bool same = true;
  const Stopwatch watch;
  for (std::size_t at = 0; at < package.size(); at += kRecord) {
    const int len = static_cast<int>(std::min(kRecord, package.size() - at));
    EVP_DecryptInit_ex(c, EVP_aes_256_gcm(), nullptr, key, iv);
    EVP_DecryptUpdate(c, out, &n, reinterpret_cast<const unsigned char*>(sealed.data() + at), len);
    EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, sizeof tag, tag);
    same = same && out[0] == static_cast<unsigned char>(package[at]);
  }
  watch.Stop(r);
  if (!same) {
    std::fprintf(stderr, "decipher check failed\n");
    std::exit(1);
  }
  return r;
}

}  // namespace

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// One goal line: "NAME ratio X (goal >= Y) met|MISSED".
void Goal(const char* name, double ratio, double goal) {
  std::printf("%s ratio %.2f (goal >= %.2f) %s\n", name, ratio, goal,
              ratio >= goal ? "met" : "MISSED");
}

// A ratio shown for information: "NAME ratio X (no goal)".
void Information(const char* name, double ratio) {
  std::printf("%s ratio %.2f (no goal)\n", name, ratio);
}

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : kDefaultRounds;
  RunOn({kReaderProcessors[0], kReaderProcessors[1]});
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
  Result socket_copy, plain, tls, bare_tls, tls_peer, decipher;
  // On loopback one round can be far luckier than the next for every row alike, so the goals
  // take the median of the rounds' own ratios, each row against the socket copy of its round.
  std::vector<double> plain_ratios, tls_ratios, tls_copy_ratios;
  for (int i = 0; i < rounds; ++i) {
    Result copy_round;
    copy_round.Keep(SocketCopy(package, false));
    copy_round.Keep(SocketCopy(package, true));
    socket_copy.Keep(copy_round);
    const Result plain_round = PlainHTTP(package);
    plain.Keep(plain_round);
    plain_ratios.push_back(copy_round.seconds / plain_round.seconds);
    const Result tls_round = TLS(package);
    tls.Keep(tls_round);
    tls_copy_ratios.push_back(copy_round.seconds / tls_round.seconds);
    const Result bare_round = BareTLS(package);
    bare_tls.Keep(bare_round);
    tls_ratios.push_back(bare_round.seconds / tls_round.seconds);
    tls_peer.Keep(TLSPeerAlone(package));
    decipher.Keep(Decipher(package));
  }
  const double mib = static_cast<double>(package.size()) / (1 << 20);
  std::printf("transport: %.0f MiB package over loopback, best time of %d rounds, largest resident "
              "peak; goal ratios are the median of the rounds' own\n",
              mib, rounds);
  const struct {
    const char* name;
    const Result& r;
  } rows[] = {{"socket copy", socket_copy}, {"plain HTTP", plain}, {"TLS", tls},
                   {"bare TLS", bare_tls}, {"TLS peer alone", tls_peer}};
  for (const auto& row : rows) {
    std::printf("  %-14s %8.1f MiB/s  reader busy %3.0f%%  read added %6.1f MiB resident "
                "(%.2f x what arrived)\n",
                row.name, mib / row.r.seconds, 100 * row.r.busy, row.r.resident_mib,
                row.r.resident_mib / mib);
  }
  Goal("transport plain HTTP against socket copy", Median(plain_ratios), 0.9);
  Goal("transport TLS against bare OpenSSL", Median(tls_ratios), 0.85);
  Information("transport TLS against socket copy", Median(tls_copy_ratios));
  // One receiving thread both takes the bytes from the socket and deciphers them; no TLS
  // receiver can be faster than the two costs one after the other.
  std::printf("  AES-256-GCM decipher alone %.1f MiB/s: one thread receiving and deciphering "
              "reaches at most %.2f of the socket copy\n",
              mib / decipher.seconds, socket_copy.seconds / (socket_copy.seconds + decipher.seconds));
  return 0;
}
