// Shared pieces of the transport tests: a capture of the log lines, the distribution-server peer
// as a child process, scripted raw-socket peers, and a package header written from the wire
// format (not with the client's own encoder).
#pragma once

#include <asio/ip/tcp.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace transport_test {

struct LogLine {
  int level;
  std::string source;  // base name without extension, as the log writer prints it
  std::string message;
};

std::vector<LogLine> LoggedLines();
void ClearLog();
// Whether a line with this level, source and message was logged.
bool Logged(int level, const std::string& source, const std::string& message);
// The messages logged, in order, joined by newlines (for failure output).
std::string LogText();

std::string SourceDir();
std::string BinaryDir();
std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& data);
// Resident memory of this process now (VmRSS), in bytes.
std::size_t ResidentBytes();

// Runs a shell command; returns its exit status.
int Shell(const std::string& command);

// A package header for `body` (64 bytes: magic, counts, total length, salted CRC-32).
std::string PackageHeader(std::uint32_t object_count, std::uint32_t total_length,
                          bool good_checksum = true);

// A child process started with argv, stopped (SIGTERM, then SIGKILL) when destroyed.
class Process {
 public:
  explicit Process(const std::vector<std::string>& argv);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  int pid() const { return pid_; }

 private:
  int pid_ = -1;
};

// The distribution-server peer (tests/peers/dist_server/dist_server.py) on a loopback port.
class DistServer {
 public:
  struct Options {
    std::string config_json = "{}";
    bool tls = false;
    std::string cert, key, client_ca, ocsp;  // TLS only
  };
  explicit DistServer(const Options& options);
  ~DistServer();

  std::string port() const { return port_; }
  std::string dir() const { return dir_; }
  void SetConfig(const std::string& json);
  // Raw bytes of the n-th request (from 1); waits a little for the peer to write them.
  std::string Request(int n) const;
  std::string RequestJson(int n) const;

 private:
  std::string dir_;
  std::string port_;
  Process* process_ = nullptr;
};

// A scripted peer on 127.0.0.1: accepts connections on a thread and hands each socket to the
// script. Destroying it closes the listener and joins the thread.
class RawPeer {
 public:
  using Script = std::function<void(asio::ip::tcp::socket&)>;
  explicit RawPeer(Script script, const std::string& address = "127.0.0.1");
  ~RawPeer();
  std::string port() const;

 private:
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
  Script script_;
};

// Reads from `socket` until "\r\n\r\n" has arrived, then the Content-Length body; returns all.
std::string ReadHTTPRequest(asio::ip::tcp::socket& socket);

}  // namespace transport_test
