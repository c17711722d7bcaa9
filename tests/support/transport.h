// Shared helpers of the tests of the transports, the exchanges and the proxies: scripted
// raw-socket peers and a package header written from the wire format (not with the client's own
// encoder); the log capture and the distribution-server peer come from their own files here.
#pragma once

#include <asio/ip/tcp.hpp>
#include <asio/ssl.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "support/captured_log.h"
#include "support/dist_server.h"
#include "support/files.h"
#include "support/process.h"
#include "transport/downloader.h"

namespace test_support {

// Resident memory of this process now (VmRSS), in bytes.
std::size_t ResidentBytes();

// A package header for `body` (64 bytes: magic, counts, total length, salted CRC-32).
std::string PackageHeader(std::uint32_t object_count, std::uint32_t total_length,
                          bool good_checksum = true);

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

// One request and its reply through a transport: each step's error; the steps after a failed
// one are not taken.
struct Exchange {
  std::error_code connect, write, read;
  std::string out;
};
Exchange RunExchange(update::Downloader& d, const std::string& host, const std::string& port,
                     const std::string& request);
// The data of each object of the package an exchange read; a fatal test failure when a step
// failed or the reply does not unpack (call it in ASSERT_NO_FATAL_FAILURE).
void UnpackReply(const Exchange& x, std::vector<std::string>& data);

// The packed command package that opens a session ("KZOC", protocol 2.0, not persistent).
std::string CommandRequest(std::error_code& ec);

// Reads from `socket` until "\r\n\r\n" has arrived, then the Content-Length body; returns all.
std::string ReadHTTPRequest(asio::ip::tcp::socket& socket);

// Makes the TLS tests' PKI in `dir` (tests/update/make_pki.sh) and adds its root to the
// system CA bundle, which only a test in the sandbox may change; false when either fails.
bool MakeTestPki(const std::string& dir);

// The server side of a TLS exchange on `socket`, with the server certificate of the PKI in
// `pki`: the handshake, the 64-byte request, then `serve` on the stream; nothing more when a
// step fails.
void ServeTLS(asio::ip::tcp::socket& socket, const std::string& pki,
              const std::function<void(asio::ssl::stream<asio::ip::tcp::socket&>&)>& serve);

// Read bounds for tests whose peers stop or trickle: the header, stall and window limits all
// `each`, the default floor.
update::ReadLimits ReadLimitsOf(std::chrono::nanoseconds each);

}  // namespace test_support
