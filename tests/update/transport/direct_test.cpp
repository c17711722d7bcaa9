// The direct connection and its timed connect, with several addresses for one name from an
// /etc/hosts entry inside the sandbox, and the tunnel selection's direct path.
#include "transport_test_support.h"

#include "downloader.h"
#include "legacy_downloader.h"
#include "proxy/none.h"

#include <asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

namespace {

using transport_test::Logged;
using transport_test::LogText;

using Clock = std::chrono::steady_clock;

// Appends in append mode and never removes anything, so entries pile up across tests; each test
// therefore uses a name of its own.
void AddHosts(const std::string& lines) {
  std::ofstream hosts("/etc/hosts", std::ios::app);
  hosts << lines;
}

// What one direct connect left behind: its error and whether the socket was still open afterwards.
struct Direct {
  std::error_code ec;
  bool open = false;
};

// Runs the connect on a fresh context until no handler is left, then reads the socket's state.
// `limit` is passed through unchanged.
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
  // Exactly one failure line, then the connected line, in that order.
  ASSERT_EQ(lines.size(), 2u) << LogText();
  EXPECT_EQ(lines[0].source, "timed_connect");
}

// Nothing listens on port 9 at either address. The reported error is the last attempt's, logged
// once per address and then once more as the overall failure.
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

// Names under .invalid never resolve, so only the resolve failure is logged, with no per-address
// attempt.
TEST(DirectConnection, UnresolvableNameMakesNoAttempt) {
  transport_test::ClearLog();
  Direct d = Connect("nothing.invalid", "80", 1);
  EXPECT_TRUE(d.ec);
  const auto lines = transport_test::LoggedLines();
  ASSERT_EQ(lines.size(), 1u) << LogText();
  EXPECT_EQ(lines[0].message, "Failed to resolve target host: " + d.ec.message());
}

// Proxy type 0 connects directly whatever proxy host the settings hold, with no proxy line.
TEST(Tunnel, TypeZeroConnectsDirectly) {
  // This peer's context is never run either; the backlog alone lets the connect succeed.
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
  // No logged line may contain "proxy", so the proxy host set above never shows up.
  for (const auto& line : transport_test::LoggedLines()) {
    EXPECT_EQ(line.message.find("proxy"), std::string::npos) << line.message;
  }
}

}  // namespace
