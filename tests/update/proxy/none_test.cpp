// The direct connection and its timed connect, with several addresses for one name from an
// /etc/hosts entry inside the sandbox, and the tunnel selection's direct path.
#include "support/transport.h"

#include "downloader.h"
#include "legacy_downloader.h"
#include "proxy/none.h"

#include <asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>

namespace {

using transport_test::Logged;
using transport_test::LogText;

using Clock = std::chrono::steady_clock;

void AddHosts(const std::string& lines) {
  std::ofstream hosts("/etc/hosts", std::ios::app);
  hosts << lines;
}

struct Direct {
  std::error_code ec;
  bool open = false;
};

Direct Connect(const std::string& host, const std::string& port, std::int64_t limit) {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  Direct d;
  update::proxy::none::Start(io, socket, host, port, d.ec, limit);
  io.run();
  d.open = socket.is_open();
  return d;
}

TEST(DirectConnection, FirstAddressRefusesSecondAccepts) {
  AddHosts("127.0.0.2 multi.test\n127.0.0.3 multi.test\n");
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.3"), 0));
  const std::string port = std::to_string(acceptor.local_endpoint().port());
  transport_test::ClearLog();
  Direct d = Connect("multi.test", port, 5);
  EXPECT_FALSE(d.ec) << d.ec.message();
  const std::string refused = std::make_error_code(std::errc::connection_refused).message();
  EXPECT_TRUE(Logged(3, "timed_connect",
                     "Failed to connect to address (127.0.0.2:" + port + "): " + refused))
      << LogText();
  EXPECT_TRUE(Logged(6, "none", "Connected to 127.0.0.3:" + port)) << LogText();
  const auto lines = transport_test::LoggedLines();
  ASSERT_EQ(lines.size(), 2u) << LogText();
  EXPECT_EQ(lines[0].source, "timed_connect");
}

TEST(DirectConnection, EveryAddressFailsWithTheLastError) {
  AddHosts("127.0.0.4 dead.test\n127.0.0.5 dead.test\n");
  transport_test::ClearLog();
  Direct d = Connect("dead.test", "9", 5);
  EXPECT_EQ(d.ec, asio::error::connection_refused) << d.ec.message();
  const std::string refused = d.ec.message();
  const auto lines = transport_test::LoggedLines();
  ASSERT_EQ(lines.size(), 3u) << LogText();
  EXPECT_EQ(lines[0].message, "Failed to connect to address (127.0.0.4:9): " + refused);
  EXPECT_EQ(lines[1].message, "Failed to connect to address (127.0.0.5:9): " + refused);
  EXPECT_EQ(lines[2].message, "Failed to connect to target: " + refused);
}

TEST(DirectConnection, UnresolvableNameMakesNoAttempt) {
  transport_test::ClearLog();
  Direct d = Connect("nothing.invalid", "80", 1);
  EXPECT_TRUE(d.ec);
  const auto lines = transport_test::LoggedLines();
  ASSERT_EQ(lines.size(), 1u) << LogText();
  EXPECT_EQ(lines[0].message, "Failed to resolve target host: " + d.ec.message());
}

// Whether this process has a network namespace of its own, as the sandbox gives it: no
// interface but loopback. A setting changed here must never reach the host's network.
bool PrivateNetwork() {
  std::ifstream devices("/proc/self/net/dev");
  if (!devices) return false;
  std::string line;
  int others = 0;
  int seen = 0;
  while (std::getline(devices, line)) {
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;  // the two heading lines
    ++seen;
    const std::size_t start = line.find_first_not_of(' ');
    if (line.compare(start, colon - start, "lo") != 0) ++others;
  }
  return seen > 0 && others == 0;
}

// Starts a non-blocking connect to `to` and waits up to `wait` for it to complete; returns the
// socket (closed by the caller) and whether it connected. Never blocks past `wait`, whatever
// the listener does with the SYN.
int StartConnect(const sockaddr_in& to, std::chrono::milliseconds wait, bool& connected) {
  connected = false;
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return fd;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) {
    connected = true;
    return fd;
  }
  if (errno != EINPROGRESS) return fd;
  pollfd p{fd, POLLOUT, 0};
  if (poll(&p, 1, static_cast<int>(wait.count())) == 1) {
    int error = 0;
    socklen_t size = sizeof error;
    connected = getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
  }
  return fd;
}

// An address that never answers: a listener with a backlog of 0 whose accept queue holds the
// one connection it admits, so that the kernel drops every further SYN unanswered (without
// SYN cookies, which would answer it). Its attempt ends at the per-address limit with the
// aborted-operation error, and the next address gets its own attempt and connects.
TEST(DirectConnection, SilentAddressEndsAtItsLimitAndTheNextConnects) {
  ASSERT_TRUE(PrivateNetwork()) << "this test changes network settings: run it in tests/sandbox";
  {
    std::ofstream cookies("/proc/sys/net/ipv4/tcp_syncookies");
    cookies << "0\n";
    ASSERT_TRUE(cookies.flush()) << "cannot switch SYN cookies off";
  }

  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in silent{};
  silent.sin_family = AF_INET;
  silent.sin_addr.s_addr = htonl(0x7F000006);  // 127.0.0.6
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&silent), sizeof silent), 0);
  socklen_t size = sizeof silent;
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&silent), &size), 0);
  ASSERT_EQ(listen(listener, 0), 0);
  const std::string port = std::to_string(ntohs(silent.sin_port));

  // Fill the queue with its one connection. Every connect here is bounded: a blocking connect
  // to a full queue would retry its SYN for minutes.
  bool connected = false;
  const int filler = StartConnect(silent, std::chrono::milliseconds(2000), connected);
  ASSERT_GE(filler, 0);
  // Whatever became of the filler, the address must now leave a connect unanswered.
  const int probe = StartConnect(silent, std::chrono::milliseconds(300), connected);
  ASSERT_GE(probe, 0);
  close(probe);
  ASSERT_FALSE(connected) << "the listener answered although its queue is full";

  asio::io_context peer_io;
  asio::ip::tcp::acceptor next(peer_io, {asio::ip::make_address("127.0.0.7"),
                                         static_cast<unsigned short>(std::stoi(port))});
  AddHosts("127.0.0.6 silent.test\n127.0.0.7 silent.test\n");
  transport_test::ClearLog();

  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  std::error_code ec = asio::error::would_block;
  const auto start = Clock::now();
  update::proxy::none::Start(io, socket, "silent.test", port, ec, 1);
  // Bounded, so that a missing per-address limit fails the test instead of hanging it.
  io.run_for(std::chrono::seconds(30));
  const bool finished = io.stopped();
  const auto elapsed = Clock::now() - start;
  if (!finished) {
    socket.close();
    io.restart();
    io.run();
  }
  close(filler);
  close(listener);

  ASSERT_TRUE(finished) << "the silent address was never given up: " << LogText();
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_TRUE(socket.is_open());
  EXPECT_GE(elapsed, std::chrono::seconds(1));
  const auto lines = transport_test::LoggedLines();
  ASSERT_EQ(lines.size(), 2u) << LogText();
  const std::error_code aborted = asio::error::operation_aborted;
  EXPECT_EQ(lines[0].message,
            "Failed to connect to address (127.0.0.6:" + port + "): " + aborted.message());
  EXPECT_EQ(lines[1].message, "Connected to 127.0.0.7:" + port);
}

// Proxy type 0 connects directly whatever proxy host the settings hold, with no proxy line.
TEST(Tunnel, TypeZeroConnectsDirectly) {
  asio::io_context peer_io;
  asio::ip::tcp::acceptor acceptor(peer_io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  update::LegacyDownloader d(2);
  update::Attributes::Proxy proxy;
  proxy.type = 0;
  proxy.host = "proxy.invalid";
  proxy.port = "3128";
  d.SetProxy(proxy);
  transport_test::ClearLog();
  std::error_code ec;
  d.Connect("127.0.0.1", std::to_string(acceptor.local_endpoint().port()), ec);
  EXPECT_FALSE(ec) << ec.message();
  for (const auto& line : transport_test::LoggedLines()) {
    EXPECT_EQ(line.message.find("proxy"), std::string::npos) << line.message;
  }
}

}  // namespace
