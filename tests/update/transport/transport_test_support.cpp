/*
 * Gives the transport tests a captured log, environment and file helpers, a child-process wrapper,
 * the distribution-server peer and scripted socket peers. Every log call from the code under test
 * goes through the wrapped writer into one mutex-guarded vector, which the tests read as copies or
 * as text. DistServer makes a temporary directory, writes the config into it, starts the Python
 * peer through Process, and waits for the peer to write its port file. It then reads the peer's
 * per-request record files from the same directory. RawPeer accepts connections on its own thread
 * and runs the test's script on each socket.
 */
#include "transport_test_support.h"

#include <asio/read.hpp>
#include <asio/write.hpp>
#include <zlib.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>

namespace transport_test {

namespace {

// Guards log_lines, because log calls may come from a RawPeer thread or another thread while the
// test thread reads.
std::mutex log_mutex;
std::vector<LogLine> log_lines;

// Strips the directory and the last extension: "src/a/net.cc" gives "net", "a.b.c" gives "a.b",
// and a null path gives "".
std::string BaseName(const char* path) {
  std::string p = path ? path : "";
  const auto slash = p.rfind('/');
  if (slash != std::string::npos) p = p.substr(slash + 1);
  const auto dot = p.rfind('.');
  if (dot != std::string::npos) p = p.substr(0, dot);
  return p;
}

}  // namespace

}  // namespace transport_test

// Every line the code under test logs lands here (the tests link with --wrap=vlkc_write_logv).
extern "C" void __wrap_vlkc_write_logv(const char*, int level, const char* source_path,
                                       const char*, int, const char* format, ...) {
  // Longer messages are truncated by vsnprintf to 4095 characters plus the terminator.
  char buf[4096];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buf, sizeof buf, format, args);
  va_end(args);
  std::lock_guard<std::mutex> lock(transport_test::log_mutex);
  transport_test::log_lines.push_back({level, transport_test::BaseName(source_path), buf});
}

namespace transport_test {

// Returns a copy taken under the lock, so callers can iterate it without holding the mutex.
std::vector<LogLine> LoggedLines() {
  std::lock_guard<std::mutex> lock(log_mutex);
  return log_lines;
}

void ClearLog() {
  std::lock_guard<std::mutex> lock(log_mutex);
  log_lines.clear();
}

// Needs an exact match on all three fields; LogText is for substring searches.
bool Logged(int level, const std::string& source, const std::string& message) {
  for (const LogLine& l : LoggedLines()) {
    if (l.level == level && l.source == source && l.message == message) return true;
  }
  return false;
}

std::string LogText() {
  std::string text;
  for (const LogLine& l : LoggedLines()) {
    text += std::to_string(l.level) + " " + l.source + ": " + l.message + "\n";
  }
  return text;
}

// Throws rather than returning an empty path, so a test fails at once instead of building paths
// from "".
std::string SourceDir() {
  const char* dir = std::getenv("VLK_SOURCE_DIR");
  if (!dir) throw std::runtime_error("VLK_SOURCE_DIR is not set");
  return dir;
}

std::string BinaryDir() {
  const char* dir = std::getenv("VLK_BINARY_DIR");
  if (!dir) throw std::runtime_error("VLK_BINARY_DIR is not set");
  return dir;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Throws if the file could not be opened or the write failed.
void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
  if (!out) throw std::runtime_error("cannot write " + path);
}

// VmRSS is reported in kB: "VmRSS:   5120 kB" gives 5120 * 1024 = 5242880. stoull skips the
// leading spaces and stops at " kB". Returns 0 if no such line exists.
std::size_t ResidentBytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.compare(0, 6, "VmRSS:") == 0) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

// Returns -1 when the command did not exit normally, for example when a signal killed it.
int Shell(const std::string& command) {
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string PackageHeader(std::uint32_t object_count, std::uint32_t total_length,
                          bool good_checksum) {
  // Starts as 64 zero bytes, so bytes 4 to 11 and any field not written stay zero.
  std::string h(64, '\0');
  // Writes little-endian: 0x01020304 at offset 12 gives the bytes 04 03 02 01.
  auto put32 = [&h](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) h[at + i] = static_cast<char>(v >> (8 * i));
  };
  h.replace(0, 4, "ZQKV");
  put32(12, object_count);
  put32(16, total_length);
  put32(20, 64);
  h.replace(24, 12, "202612121200");
  // The CRC covers the first 60 bytes and continues over a 4-byte salt. It is stored in the last
  // four bytes, and a bad checksum flips only its lowest bit.
  uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(h.data()), 60);
  crc = crc32(crc, reinterpret_cast<const Bytef*>("M5tQ"), 4);
  put32(60, static_cast<std::uint32_t>(crc) ^ (good_checksum ? 0u : 1u));
  return h;
}

Process::Process(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  // The pointers point into the caller's strings, which outlive the fork and execv.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_ = fork();
  if (pid_ == 0) {
    execv(args[0], args.data());
    // The child reaches this line only if execv failed. _exit skips the parent's atexit handlers
    // and buffered output.
    _exit(127);
  }
  if (pid_ < 0) throw std::runtime_error("fork failed");
}

Process::~Process() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  // Gives the child up to 100 * 20 ms = 2 s to exit after SIGTERM, then kills it and waits until
  // it is reaped.
  for (int i = 0; i < 100; ++i) {
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
    usleep(20000);
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
}

DistServer::DistServer(const Options& o) {
  char tmpl[] = "/tmp/dist_server.XXXXXX";
  if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
  // The config must exist before the peer starts, because the peer is given its path on the
  // command line.
  SetConfig(o.config_json);
  std::vector<std::string> argv = {"/usr/bin/python3",
                                   SourceDir() + "/tests/peers/dist_server/dist_server.py",
                                   "--port-file", dir_ + "/port",
                                   "--config", dir_ + "/config.json",
                                   "--record", dir_};
  if (o.tls) {
    argv.insert(argv.end(), {"--tls", "--cert", o.cert, "--key", o.key, "--client-ca", o.client_ca});
    if (!o.ocsp.empty()) argv.insert(argv.end(), {"--ocsp", o.ocsp});
  }
  process_ = new Process(argv);
  // Polls for up to 500 * 20 ms = 10 s. An absent or still-empty port file reads as "" and
  // trailing whitespace is trimmed, so only a written port ends the loop.
  for (int i = 0; i < 500 && port_.empty(); ++i) {
    std::string p = ReadFile(dir_ + "/port");
    while (!p.empty() && std::isspace(static_cast<unsigned char>(p.back()))) p.pop_back();
    if (!p.empty()) port_ = p;
    else usleep(20000);
  }
  if (port_.empty()) throw std::runtime_error("the distribution-server peer did not start");
}

DistServer::~DistServer() {
  delete process_;
  Shell("rm -rf '" + dir_ + "'");
}

// Writes to a temporary name and renames it over the config, so a running peer sees either the old
// file or the new one, never a partly written file.
void DistServer::SetConfig(const std::string& json) {
  WriteFile(dir_ + "/config.json.tmp", json);
  std::rename((dir_ + "/config.json.tmp").c_str(), (dir_ + "/config.json").c_str());
}

std::string DistServer::Request(int n) const {
  const std::string path = dir_ + "/request-" + std::to_string(n) + ".bin";
  // Waits up to 250 * 20 ms = 5 s. If the file never appears, ReadFile returns "".
  for (int i = 0; i < 250 && access(path.c_str(), F_OK) != 0; ++i) usleep(20000);
  return ReadFile(path);
}

std::string DistServer::RequestJson(int n) const {
  const std::string path = dir_ + "/request-" + std::to_string(n) + ".json";
  for (int i = 0; i < 250 && access(path.c_str(), F_OK) != 0; ++i) usleep(20000);
  return ReadFile(path);
}

// Port 0 lets the system choose a free port, which port() reads back from the acceptor.
RawPeer::RawPeer(Script script, const std::string& address)
    : acceptor_(io_, asio::ip::tcp::endpoint(asio::ip::make_address(address), 0)),
      script_(std::move(script)) {
  // The thread starts in the body, after script_ has been constructed, so it never calls an unset
  // script.
  thread_ = std::thread([this] {
    for (;;) {
      asio::ip::tcp::socket socket(io_);
      std::error_code ec;
      acceptor_.accept(socket, ec);
      // The accept fails once the destructor closes the acceptor, which ends the thread.
      if (ec) return;
      try {
        // Exceptions are swallowed, so a script that fails on one connection leaves the peer
        // accepting the next.
        script_(socket);
      } catch (...) {
      }
    }
  });
}

// The shutdown wakes the accept that is blocked on the thread before the close, so the join can
// return.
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
  while (data.size() < 4 || data.compare(data.size() - 4, 4, "\r\n\r\n") != 0) {
    // Reads one byte at a time, so nothing past the blank line is consumed before the body length
    // is known.
    asio::read(socket, asio::buffer(&c, 1));
    data.push_back(c);
  }
  std::size_t length = 0;
  const auto at = data.find("Content-Length: ");
  // Without a Content-Length header the length stays 0 and no body is read. asio::read throws if
  // the peer closes early.
  if (at != std::string::npos) length = std::stoul(data.substr(at + 16));
  std::string body(length, '\0');
  asio::read(socket, asio::buffer(&body[0], length));
  return data + body;
}

}  // namespace transport_test
