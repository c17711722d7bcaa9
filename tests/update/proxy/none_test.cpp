// The direct connection and its timed connect, with several addresses for one name from an
// /etc/hosts entry inside the sandbox, IPv6 addresses on the sandbox's own network (one of them
// a black hole, v6_network.h), and the tunnel selection's direct path.
#include <asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>

#include "proxy/none.h"
#include "proxy/timed_connect.h"
#include "slow_dns.h"
#include "support/transport.h"
#include "transport/downloader.h"
#include "transport/legacy_downloader.h"
#include "v6_network.h"

namespace {

using test_support::Logged;
using test_support::LogText;

using Clock = std::chrono::steady_clock;

using test::AddHosts;

// The server as the transports read it before they connect.
update::endpoint::Target Target(const std::string& host, const std::string& port) {
  std::error_code ec;
  update::endpoint::Target target = update::endpoint::Read("server", host, port, ec);
  EXPECT_FALSE(ec) << host << ":" << port;
  return target;
}

struct Direct {
  std::error_code ec;
  bool open = false;
};

Direct Connect(const std::string& host, const std::string& port, std::int64_t limit) {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  Direct d;
  update::proxy::none::Start(io, socket, Target(host, port), d.ec, limit);
  io.run();
  d.open = socket.is_open();
  return d;
}

// The lines of a connection that no address took: one per address tried, in order, then the
// target's, each with the last failure's text.
void ExpectEveryAddressFailed(const std::vector<std::string>& addresses, const std::error_code& ec) {
  const auto lines = test_support::LoggedLines();
  ASSERT_EQ(lines.size(), addresses.size() + 1) << LogText();
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    EXPECT_EQ(lines[i].message,
              "Failed to connect to address (" + addresses[i] + "): " + ec.message());
  }
  EXPECT_EQ(lines.back().message, "Failed to connect to target: " + ec.message());
}

TEST(DirectConnection, FirstAddressRefusesSecondAccepts) {
  AddHosts("127.0.0.2 multi.test\n127.0.0.3 multi.test\n");
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.3"), 0));
  const std::string port = std::to_string(acceptor.local_endpoint().port());
  test_support::ClearLog();
  Direct d = Connect("multi.test", port, 5);
  EXPECT_FALSE(d.ec) << d.ec.message();
  const std::string refused = std::make_error_code(std::errc::connection_refused).message();
  EXPECT_TRUE(Logged(3, "timed_connect",
                     "Failed to connect to address (127.0.0.2:" + port + "): " + refused))
      << LogText();
  EXPECT_TRUE(Logged(6, "none", "Connected to 127.0.0.3:" + port)) << LogText();
  const auto lines = test_support::LoggedLines();
  ASSERT_EQ(lines.size(), 2u) << LogText();
  EXPECT_EQ(lines[0].source, "timed_connect");
}

TEST(DirectConnection, EveryAddressFailsWithTheLastError) {
  AddHosts("127.0.0.4 dead.test\n127.0.0.5 dead.test\n");
  test_support::ClearLog();
  Direct d = Connect("dead.test", "9", 5);
  EXPECT_EQ(d.ec, asio::error::connection_refused) << d.ec.message();
  ExpectEveryAddressFailed({"127.0.0.4:9", "127.0.0.5:9"}, d.ec);
}

TEST(DirectConnection, UnresolvableNameMakesNoAttempt) {
  test_support::ClearLog();
  Direct d = Connect("nothing.invalid", "80", 1);
  EXPECT_TRUE(d.ec);
  const auto lines = test_support::LoggedLines();
  ASSERT_EQ(lines.size(), 1u) << LogText();
  EXPECT_EQ(lines[0].message, "Failed to resolve target host: " + d.ec.message());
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
// SYN cookies, which would answer it). The next address is tried beside it after the attempt
// delay and connects; the silent attempt is closed without a failure line of its own.
TEST(DirectConnection, SilentAddressIsOvertakenByTheNext) {
  ASSERT_TRUE(test::PrivateNetwork()) << "this test changes network settings: run it in tests/sandbox";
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
  test_support::ClearLog();

  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  std::error_code ec = asio::error::would_block;
  const auto start = Clock::now();
  update::proxy::none::Start(io, socket, Target("silent.test", port), ec, 20);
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
  EXPECT_GE(elapsed, update::proxy::kAttemptDelay);
  EXPECT_LT(elapsed, std::chrono::seconds(10));
  const auto lines = test_support::LoggedLines();
  ASSERT_EQ(lines.size(), 1u) << LogText();
  EXPECT_EQ(lines[0].message, "Connected to 127.0.0.7:" + port);
}

// A server reached over IPv6 alone: named by a host with only an IPv6 address, or by the
// address itself. The log writes the address in brackets.
TEST(DirectConnection, IPv6OnlyServer) {
  AddHosts("::1 six.test\n");
  asio::io_context peer_io;
  asio::ip::tcp::acceptor acceptor(peer_io, {asio::ip::make_address("::1"), 0});
  const std::string port = std::to_string(acceptor.local_endpoint().port());
  for (const char* host : {"six.test", "::1"}) {
    SCOPED_TRACE(host);
    test_support::ClearLog();
    Direct d = Connect(host, port, 5);
    EXPECT_FALSE(d.ec) << d.ec.message() << "\n" << LogText();
    EXPECT_TRUE(d.open);
    EXPECT_TRUE(Logged(6, "none", "Connected to [::1]:" + port)) << LogText();
  }
}

// Every address refuses: the attempts alternate between the families, IPv6 first, each started
// as soon as the one before failed.
TEST(DirectConnection, FamiliesInterleavedIPv6First) {
  const test::V6Network network;
  ASSERT_TRUE(network.ready()) << "this test changes network settings: run it in the sandbox";
  AddHosts(std::string("127.0.0.2 mixed.test\n127.0.0.3 mixed.test\n::1 mixed.test\n") +
           test::kLocalV6 + " mixed.test\n");
  test_support::ClearLog();
  Direct d = Connect("mixed.test", "9", 5);
  EXPECT_EQ(d.ec, asio::error::connection_refused) << d.ec.message();
  const auto lines = test_support::LoggedLines();
  ASSERT_EQ(lines.size(), 5u) << LogText();
  for (std::size_t i = 0; i < 4; ++i) {
    const bool v6 = lines[i].message.rfind("Failed to connect to address ([", 0) == 0;
    EXPECT_EQ(v6, i % 2 == 0) << lines[i].message;
  }
  EXPECT_EQ(lines[4].message, "Failed to connect to target: " + d.ec.message());
}

// A broken IPv6 path (its SYN goes into a black hole) costs the attempt delay: the IPv4 address
// connects well within a second, and the abandoned attempt leaves no failure line.
TEST(DirectConnection, BlackHoledIPv6CostsTheAttemptDelay) {
  const test::V6Network network;
  ASSERT_TRUE(network.ready()) << "this test changes network settings: run it in the sandbox";
  AddHosts(std::string(test::kBlackHoleV6) + " hole.test\n127.0.0.1 hole.test\n");
  asio::io_context peer_io;
  asio::ip::tcp::acceptor acceptor(peer_io, {asio::ip::make_address("127.0.0.1"), 0});
  const std::string port = std::to_string(acceptor.local_endpoint().port());
  test_support::ClearLog();
  const auto start = Clock::now();
  Direct d = Connect("hole.test", port, 60);
  const auto elapsed = Clock::now() - start;
  EXPECT_FALSE(d.ec) << d.ec.message();
  EXPECT_LT(elapsed, std::chrono::seconds(1));
  const auto lines = test_support::LoggedLines();
  ASSERT_EQ(lines.size(), 1u) << LogText();
  EXPECT_EQ(lines[0].message, "Connected to 127.0.0.1:" + port);
}

// Addresses that never answer all end at one limit for the whole connect, not one each.
TEST(DirectConnection, OneLimitForEveryAttempt) {
  const test::V6Network network;
  ASSERT_TRUE(network.ready()) << "this test changes network settings: run it in the sandbox";
  AddHosts(std::string(test::kBlackHoleV6) + " holes.test\n" + test::kBlackHoleV6Second +
           " holes.test\n");
  test_support::ClearLog();
  const auto start = Clock::now();
  Direct d = Connect("holes.test", "443", 1);
  const auto elapsed = Clock::now() - start;
  EXPECT_EQ(d.ec, asio::error::operation_aborted) << d.ec.message();
  EXPECT_GE(elapsed, std::chrono::seconds(1));
  EXPECT_LT(elapsed, std::chrono::seconds(2));
  ExpectEveryAddressFailed({"[2001:db8:2::1]:443", "[2001:db8:2::2]:443"}, d.ec);
}

const char kNoAnswer[] =
    "Failed to resolve target host: the name lookup of never.slow.test got no answer within the "
    "attempt's time";

// A name server that never answers (the lookup's own time-out is longer than the limit): the
// lookup is given up at the limit with a line that says what it waited for, and the connection
// ends there, its lookup's thread left to end on its own.
TEST(DirectConnection, SilentResolverEndsAtTheLimit) {
  ASSERT_TRUE(test::PrivateNetwork()) << "this test changes the resolver: run it in tests/sandbox";
  const test::KeptResolvConf kept;
  test::SlowDns dns("600");
  ASSERT_TRUE(dns.Ready());
  test_support::ClearLog();
  const auto start = Clock::now();
  Direct d = Connect("never.slow.test", "443", 2);
  const auto elapsed = Clock::now() - start;
  EXPECT_EQ(d.ec, asio::error::timed_out) << d.ec.message();
  EXPECT_FALSE(d.open);
  const auto lines = test_support::LoggedLines();
  ASSERT_EQ(lines.size(), 1u) << LogText();
  EXPECT_EQ(lines[0].message, kNoAnswer);
  // It ends at all, where the lookup alone would have gone on.
  EXPECT_LT(elapsed, std::chrono::seconds(30));
}

// The attempt's time (--max-time) reaches every step of the direct connection, as it reaches the
// proxied one: a silent name server, and an address whose connect goes into a black hole, end
// the attempt at its time, not at the 60 s of a step, with the line that says so.
TEST(Tunnel, AttemptsTimeEndsTheDirectConnection) {
  ASSERT_TRUE(test::PrivateNetwork()) << "this test changes network settings: run it in the sandbox";
  const test::KeptResolvConf kept;
  test::SlowDns dns("600");
  ASSERT_TRUE(dns.Ready());
  const test::V6Network network;
  ASSERT_TRUE(network.ready());
  struct Case {
    const char* host;
    std::vector<std::string> lines;
  };
  const std::string ended = "The attempt used up its time of 2.0 s (--max-time) in the connection";
  const std::string aborted = std::error_code(asio::error::operation_aborted).message();
  const std::string timed_out = std::error_code(asio::error::timed_out).message();
  const Case cases[] = {
      {"never.slow.test", {kNoAnswer, "Failed to connect to socket: " + timed_out, ended}},
      {test::kBlackHoleV6,
       {"Failed to connect to address ([2001:db8:2::1]:443): " + aborted,
        "Failed to connect to target: " + aborted, "Failed to connect to socket: " + aborted,
        ended}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    // Two entries of a server list, one after the other, as the run tries them.
    for (int entry = 0; entry < 2; ++entry) {
      update::LegacyDownloader transport(update::kDefaultStepLimit);
      update::ReadLimits limits;
      limits.budget = std::chrono::seconds(2);
      limits.attempt_start = Clock::now();
      transport.SetReadLimits(limits);
      test_support::ClearLog();
      std::error_code ec;
      const auto start = Clock::now();
      transport.Connect(c.host, "443", ec);
      const auto elapsed = Clock::now() - start;
      EXPECT_EQ(ec, update::error::Code::attempt_too_long) << ec.message();
      std::vector<std::string> messages;
      for (const auto& line : test_support::LoggedLines()) messages.push_back(line.message);
      EXPECT_EQ(messages, c.lines);
      // Well before the step's own 60 s.
      EXPECT_LT(elapsed, std::chrono::seconds(30));
    }
  }
}

// Proxy type 0 connects directly whatever proxy host the settings hold, with no proxy line.
TEST(Tunnel, TypeZeroConnectsDirectly) {
  asio::io_context peer_io;
  asio::ip::tcp::acceptor acceptor(peer_io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  update::LegacyDownloader d(2);
  update::Attributes::Proxy proxy;
  proxy.type = update::proxy::Type::kNone;
  proxy.host = "proxy.invalid";
  proxy.port = "3128";
  d.SetProxy(proxy);
  test_support::ClearLog();
  std::error_code ec;
  d.Connect("127.0.0.1", std::to_string(acceptor.local_endpoint().port()), ec);
  EXPECT_FALSE(ec) << ec.message();
  for (const auto& line : test_support::LoggedLines()) {
    EXPECT_EQ(line.message.find("proxy"), std::string::npos) << line.message;
  }
}

}  // namespace

// Addresses 127.0.<third>.1 to 127.0.<third>.<count> for `name`, on which nothing listens.
void AddRefusingHosts(const std::string& name, int third, int count) {
  std::string lines;
  for (int i = 1; i <= count; ++i) {
    lines += "127.0." + std::to_string(third) + "." + std::to_string(i) + " " + name + "\n";
  }
  AddHosts(lines);
}

// The descriptors open in this process.
int OpenDescriptors() {
  int count = 0;
  for (int fd = 0; fd < 4096; ++fd) {
    if (fcntl(fd, F_GETFD) != -1) ++count;
  }
  return count;
}

// A failed attempt's socket is closed at once: sixteen refusing addresses are tried, and each
// fails as refused, though the process may open only a few descriptors more than it has.
TEST(DirectConnection, FailedAttemptsHoldNoDescriptors) {
  AddRefusingHosts("refusing.test", 41, static_cast<int>(update::proxy::kMaxAddresses));
  const std::string port = std::to_string(test_support::FreePort());
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  // The resolver's own thread and its lookup, started first, so that the limit counts attempts.
  std::error_code ec;
  update::proxy::none::Start(io, socket, Target("localhost", port), ec, 5);
  io.run();
  io.restart();

  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(OpenDescriptors() + 6);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
  test_support::ClearLog();
  update::proxy::none::Start(io, socket, Target("refusing.test", port), ec, 5);
  io.run();
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);

  EXPECT_EQ(ec, asio::error::connection_refused) << ec.message();
  const std::string refused = ec.message();
  const auto lines = test_support::LoggedLines();
  ASSERT_EQ(lines.size(), update::proxy::kMaxAddresses + 1) << LogText();
  for (std::size_t i = 0; i < update::proxy::kMaxAddresses; ++i) {
    EXPECT_EQ(lines[i].message, "Failed to connect to address (127.0.41." + std::to_string(i + 1) +
                                    ":" + port + "): " + refused);
  }
}

// Of a name with more addresses than are tried, the first are tried in order and one line says
// how many were skipped.
TEST(DirectConnection, AddressesOfOneNameAreBounded) {
  AddRefusingHosts("crowded.test", 42, 40);
  const std::string port = std::to_string(test_support::FreePort());
  test_support::ClearLog();
  Direct d = Connect("crowded.test", port, 5);
  EXPECT_EQ(d.ec, asio::error::connection_refused) << d.ec.message();
  const auto lines = test_support::LoggedLines();
  ASSERT_EQ(lines.size(), update::proxy::kMaxAddresses + 2) << LogText();
  EXPECT_EQ(lines[0].level, 4);
  EXPECT_EQ(lines[0].message, "crowded.test has 40 addresses: the first 16 are tried, 24 skipped");
  for (std::size_t i = 1; i <= update::proxy::kMaxAddresses; ++i) {
    EXPECT_EQ(lines[i].message.rfind("Failed to connect to address (127.0.42." +
                                         std::to_string(i) + ":" + port + "): ", 0),
              0u)
        << lines[i].message;
  }
  EXPECT_EQ(lines.back().message, "Failed to connect to target: " + d.ec.message());
}
