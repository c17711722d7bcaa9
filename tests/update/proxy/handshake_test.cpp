// Tunnel selection: the proxy types, one limit over the whole proxied attempt, the fall-back to
// a direct connection and the lines that tell what happened.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <asio/ip/v6_only.hpp>

#include "error.h"
#include "handshake_runner.h"
#include "peer.h"
#include "proxy/http.h"
#include "proxy/socks5.h"
#include "slow_dns.h"
#include "transport/downloader.h"
#include "v6_network.h"

namespace {

using test::Hex;
using test::Log;
using test::ScriptedPeer;
using update::proxy::Type;

// A transport that only connects, with a short step limit.
class TunnelOnly : public update::Downloader {
 public:
  explicit TunnelOnly(std::int64_t limit) : update::Downloader(limit) {}
  void Connect(const std::string& host, const std::string& port, std::error_code& ec) override {
    const update::endpoint::Target server = update::endpoint::Read("server", host, port, ec);
    if (!ec) Tunnel(io_, socket_, server, ec);
  }
  void Write(const void*, size_t, std::error_code& ec) override {
    ec = std::make_error_code(std::errc::operation_not_supported);
  }
  void Read(update::PackageSink&, std::error_code& ec) override {
    ec = std::make_error_code(std::errc::operation_not_supported);
  }
  asio::ip::tcp::socket& Socket() { return socket_; }

 private:
  asio::io_context io_;
  asio::ip::tcp::socket socket_{io_};
};

update::Attributes::Proxy Proxy(Type type, const std::string& port, bool fail_over,
                                const std::string& user = "", const std::string& password = "",
                                const std::string& host = "127.0.0.1") {
  update::Attributes::Proxy proxy = test::ProxySettings(type, host, port, user, password);
  proxy.fail_over = fail_over;
  return proxy;
}

std::string Message(std::error_code ec) { return ec.message(); }
const std::string kAborted = Message(asio::error::operation_aborted);
const std::string kRefused = Message(asio::error::connection_refused);

// The lines appear in the log in this order.
void ExpectInOrder(const std::vector<std::string>& lines) {
  const std::string text = Log::Text();
  std::size_t at = 0;
  for (const auto& line : lines) {
    const std::size_t found = text.find(line, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n" << text;
    at = found + line.size();
  }
}

// The server behind the proxy.
class Tunnel : public ::testing::Test {
 protected:
  ScriptedPeer server{"[[\"echo\"]]"};
  std::string Connected() const { return "Connected to 127.0.0.1:" + server.Port(); }

  // Connects a fresh transport with this proxy and step limit (in seconds) to `host` (the
  // server by default), within the attempt's time `budget` (--max-time) when one is given.
  std::error_code ConnectThrough(const update::Attributes::Proxy& proxy, std::int64_t limit,
                                 std::optional<std::chrono::seconds> budget = std::nullopt,
                                 const std::string& host = "127.0.0.1") const {
    TunnelOnly transport(limit);
    transport.SetProxy(proxy);
    if (budget) {
      update::ReadLimits limits;
      limits.budget = *budget;
      limits.attempt_start = std::chrono::steady_clock::now();
      transport.SetReadLimits(limits);
    }
    std::error_code ec;
    transport.Connect(host, server.Port(), ec);
    return ec;
  }

  // With fall-back the transport goes on to the server directly once the proxy failed with
  // failure; without, that failure is the outcome and nothing connects.
  template <typename Failure>
  void ExpectFallBack(bool fail_over, const std::error_code& ec, Failure failure) const {
    if (fail_over) {
      EXPECT_FALSE(ec) << ec.message();
      ExpectInOrder({"Failed to connect to socket: " + make_error_code(failure).message(),
                     "Failed to connect to proxy, failing over to QOB", Connected()});
    } else {
      EXPECT_EQ(ec, failure);
      EXPECT_FALSE(Log::Has("Connected to")) << Log::Text();
    }
  }
};

TEST_F(Tunnel, NoProxyIgnoresProxyHost) {
  Log log;
  const std::error_code ec =
      ConnectThrough(Proxy(Type::kNone, "1", false, "", "", "proxy.invalid"), 2);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_FALSE(Log::Has("Connecting with proxy")) << Log::Text();
  EXPECT_TRUE(Log::Has(Connected()));
}

TEST_F(Tunnel, RefusingProxy) {
  const std::string port = std::to_string(test::FreePort());
  for (bool fail_over : {false, true}) {
    SCOPED_TRACE(fail_over);
    Log log;
    const std::error_code ec = ConnectThrough(Proxy(Type::kHttp, port, fail_over), 2);
    ExpectInOrder({"Connecting with proxy 127.0.0.1:" + port + " (type: http)",
                   "Failed to connect to proxy: " + kRefused,
                   "Failed to connect to socket: " + kRefused});
    ExpectFallBack(fail_over, ec, asio::error::connection_refused);
    if (!fail_over) {
      EXPECT_FALSE(Log::Has("failing over")) << Log::Text();
    }
  }
}

// An HTTP proxy whose authentication fails, or whose second leg outlasts the step limit (one
// second here): the attempt fails with the line that says why, and falls back as any failed
// handshake does.
TEST_F(Tunnel, FailedProxyAuthentication) {
  const std::string refusal = "[[\"read_until\",\"0d0a0d0a\"],[\"send\",\"" +
                              Hex("HTTP/1.1 407 Proxy Authentication Required\r\n"
                                  "Proxy-Authenticate: ");
  struct Case {
    const char* name;
    std::string script;
    std::error_code failure;
    const char* line;
  };
  const std::vector<Case> cases = {
      {"Digest only",
       refusal + Hex("Digest realm=\"p\"\r\nContent-Length: 0\r\n\r\n") + "\"],[\"stall\"]]",
       update::proxy::http::error::Code::auth_failed,
       "Proxy asks only for Digest, which this program does not use"},
      {"second leg at the limit",
       refusal + Hex("NTLM\r\nContent-Length: 0\r\n\r\n") +
           "\"],[\"read_until\",\"0d0a0d0a\"],[\"stall\"]]",
       asio::error::operation_aborted, "Proxy asks for NTLM; using NTLM"},
  };
  for (const Case& c : cases) {
    for (bool fail_over : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (fail_over ? " with fall-back" : ""));
      ScriptedPeer proxy(c.script);
      Log log;
      const std::error_code ec =
          ConnectThrough(Proxy(Type::kHttp, proxy.Port(), fail_over, "CORP\\alice", "pw"), 1);
      ExpectInOrder({c.line, "Failed to connect to socket: " + c.failure.message()});
      if (fail_over) {
        EXPECT_FALSE(ec) << ec.message();
        ExpectInOrder({"Failed to connect to proxy, failing over to QOB", Connected()});
      } else {
        EXPECT_EQ(ec, c.failure);
        EXPECT_FALSE(Log::Has("Connected to")) << Log::Text();
      }
    }
  }
}

// A proxy that accepts and then says nothing: each type fails at the limit, on the step that
// waits for the proxy's answer.
TEST_F(Tunnel, SilentProxyEndsAtTheLimit) {
  struct Case {
    Type type;
    const char* name;
    const char* line;
  };
  const Case cases[] = {
      {Type::kHttp, "http", "Failed to receive HTTP response: "},
      {Type::kSocks4, "socks4", "Failed to receive response from proxy: "},
      {Type::kSocks5, "socks5", "Failed to receive server choice: "},
  };
  ScriptedPeer silent("[[\"stall\"]]");
  for (const auto& c : cases) {
    for (bool fail_over : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (fail_over ? " with fall-back" : ""));
      Log log;
      const auto start = std::chrono::steady_clock::now();
      const std::error_code ec = ConnectThrough(Proxy(c.type, silent.Port(), fail_over), 1);
      const auto took = std::chrono::steady_clock::now() - start;
      EXPECT_GE(took, std::chrono::milliseconds(900));
      EXPECT_LT(took, std::chrono::seconds(10));
      ExpectInOrder({std::string("(type: ") + c.name + ")", c.line + kAborted,
                     "Failed to connect to socket: " + kAborted});
      ExpectFallBack(fail_over, ec, asio::error::operation_aborted);
      if (fail_over) {
        EXPECT_EQ(Message(ec), Message({}));
      }
    }
  }
}

TEST_F(Tunnel, HandshakeOutcomeReachesTheCaller) {
  Log log;
  ScriptedPeer refusing("[[\"read\",4],[\"send\",\"0500\"],[\"read\",16],"
                        "[\"send\",\"05050001000000000000\"]]");
  TunnelOnly transport(2);
  transport.SetProxy(Proxy(Type::kSocks5, refusing.Port(), false));
  std::error_code ec;
  transport.Connect("192.0.2.1", "443", ec);
  EXPECT_EQ(ec, update::proxy::socks5::error::Code::connection_refused);
  EXPECT_TRUE(Log::Has("Failed to connect to socket: SOCKS5 connection refused")) << Log::Text();
}

TEST_F(Tunnel, ThroughProxy) {
  // SOCKS4 sends an empty user ID whatever the settings hold.
  Log log;
  ScriptedPeer socks4("[[\"read\",9],[\"send\",\"005a000000000000\"],[\"echo\"]]");
  TunnelOnly transport(2);
  transport.SetProxy(Proxy(Type::kSocks4, socks4.Port(), false, "tester", "secret"));
  std::error_code ec;
  transport.Connect("127.0.0.1", "443", ec);
  EXPECT_EQ(ec.value(), 0) << ec.message();
  EXPECT_EQ(socks4.Received(), "040101bb7f00000100");
  EXPECT_TRUE(Log::Has("Connecting with proxy 127.0.0.1:" + socks4.Port() + " (type: socks4)"));
  EXPECT_FALSE(Log::Has("Failed")) << Log::Text();

  // An empty proxy host is looked up all the same; it names the loopback addresses.
  Log log_empty;
  ScriptedPeer http("[[\"read_until\",\"0d0a0d0a\"],[\"send\",\"" +
                    Hex("HTTP/1.1 200 OK\r\n\r\n") + "\"],[\"echo\"]]");
  TunnelOnly empty_host(2);
  empty_host.SetProxy(Proxy(Type::kHttp, http.Port(), false, "tester", "secret", ""));
  empty_host.Connect("update.example.net", "443", ec);
  EXPECT_EQ(ec.value(), 0) << ec.message();
  EXPECT_EQ(http.Received().find(Hex("CONNECT update.example.net:443 ")), 0u);
  EXPECT_FALSE(Log::Has("secret")) << Log::Text();
}

TEST_F(Tunnel, UnknownProxyType) {
  for (bool fail_over : {false, true}) {
    SCOPED_TRACE(fail_over);
    Log log;
    const std::error_code ec = ConnectThrough(Proxy(static_cast<Type>(7), "3128", fail_over), 2);
    const std::string unsupported = Message(std::make_error_code(std::errc::operation_not_supported));
    ExpectInOrder({"Connecting with proxy 127.0.0.1:3128 (type: unknown)",
                   "Failed to connect to socket: " + unsupported});
    ExpectFallBack(fail_over, ec, std::errc::operation_not_supported);
  }
}

TEST_F(Tunnel, FailedDirectAfterFailedProxy) {
  Log log;
  TunnelOnly transport(2);
  transport.SetProxy(Proxy(Type::kSocks5, std::to_string(test::FreePort()), true));
  std::error_code ec;
  transport.Connect("127.0.0.1", std::to_string(test::FreePort()), ec);
  EXPECT_EQ(ec, asio::error::connection_refused);
  ExpectInOrder({"Failed to connect to proxy: " + kRefused,
                 "Failed to connect to socket: " + kRefused,
                 "Failed to connect to proxy, failing over to QOB",
                 "Failed to connect to socket: " + kRefused});
}

const std::string kTimedOut = Message(asio::error::timed_out);

// The limit also covers the proxy's name lookup: one that has no answer by then is given up.
TEST_F(Tunnel, LimitCoversTheProxyLookup) {
  test::SlowDns dns("2");
  ASSERT_TRUE(dns.Ready());
  ScriptedPeer proxy("[[\"stall\"]]");
  for (bool fail_over : {false, true}) {
    SCOPED_TRACE(fail_over);
    Log log;
    const std::error_code ec = ConnectThrough(
        Proxy(Type::kSocks5, proxy.Port(), fail_over, "", "", "proxy.slow.test"), 1);
    ExpectInOrder(
        {test::NoAnswer("proxy", "proxy.slow.test"), "Failed to connect to socket: " + kTimedOut});
    ExpectFallBack(fail_over, ec, asio::error::timed_out);
  }
  proxy.Stop();
  EXPECT_EQ(proxy.Received(), "");
}

// Name servers that never answer, whose resolver's own time-outs are far longer than the attempt
// (30 s each): the proxy's lookup (for SOCKS4 the server's too) is given up at the attempt's time
// (--max-time) or at the step's limit (2 s here for the 60 s of a run; three such name servers
// would hold the resolver for 90 s), whichever ends first, with the line that names whose lookup
// it was. Nothing is connected through the proxy; with fall-back the server is reached directly.
TEST_F(Tunnel, SilentNameServersEndTheLookupAtItsBound) {
  ASSERT_TRUE(test::PrivateNetwork()) << "this test changes the resolver: run it in tests/sandbox";
  ScriptedPeer proxy("[[\"stall\"]]");
  const std::string ended =
      "The attempt used up its time of 2.0 s (--max-time) in the connection through the proxy";
  struct Bound {
    const char* name;
    int servers;
    std::int64_t step;
    std::optional<std::chrono::seconds> budget;
  };
  const Bound bounds[] = {
      {"one name server, --max-time 2", 1, 60, std::chrono::seconds(2)},
      {"three name servers, the step's limit", 3, 2, std::nullopt},
  };
  struct Case {
    Type type;
    const char* proxy_host;
    const char* server_host;
    std::string line;
  };
  const Case cases[] = {
      {Type::kHttp, "proxy.unanswered.test", "127.0.0.1",
       test::NoAnswer("proxy", "proxy.unanswered.test")},
      {Type::kSocks5, "proxy.unanswered.test", "127.0.0.1",
       test::NoAnswer("proxy", "proxy.unanswered.test")},
      {Type::kSocks4, "proxy.unanswered.test", "127.0.0.1",
       test::NoAnswer("proxy", "proxy.unanswered.test")},
      {Type::kSocks4, "127.0.0.1", "server.unanswered.test",
       test::NoAnswer("target", "server.unanswered.test")},
  };
  for (const Bound& b : bounds) {
    const test::SilentNameServers silent(b.servers, "timeout:30 attempts:1");
    ASSERT_TRUE(silent.Ready());
    for (const Case& c : cases) {
      // The server's own name would fail the direct connection as well.
      const bool named_server = std::string(c.server_host) != "127.0.0.1";
      for (bool fail_over : {false, true}) {
        if (named_server && fail_over) continue;
        SCOPED_TRACE(std::string(b.name) + ", " + update::proxy::NameOfType(c.type) + " to " +
                     c.server_host + (fail_over ? ", with fall-back" : ""));
        Log log;
        const auto start = std::chrono::steady_clock::now();
        const std::error_code ec = ConnectThrough(
            Proxy(c.type, proxy.Port(), fail_over, "", "", c.proxy_host), b.step, b.budget,
            c.server_host);
        const auto took = std::chrono::steady_clock::now() - start;
        ExpectInOrder({c.line, "Failed to connect to socket: " + kTimedOut});
        if (fail_over) {
          EXPECT_FALSE(ec) << ec.message();
          ExpectInOrder({"Failed to connect to proxy, failing over to QOB", Connected()});
        } else if (b.budget) {
          EXPECT_EQ(ec, update::error::Code::attempt_too_long) << ec.message();
          ExpectInOrder({ended});
        } else {
          EXPECT_EQ(ec, asio::error::timed_out) << ec.message();
        }
        // Ended by its bound, not by the resolver, which would take 30 s or more.
        EXPECT_LT(took, std::chrono::seconds(20)) << Log::Text();
      }
    }
  }
  proxy.Stop();
  EXPECT_EQ(proxy.Received(), "");
}

// With fall-back, a proxied leg that is given up leaves the direct connection a try within the
// attempt's time (--max-time): the leg has half of what is left of it, the direct connection the
// rest. Without fall-back the leg has the whole time, and the attempt ends with it.
TEST_F(Tunnel, FallBackKeepsHalfOfTheAttemptsTime) {
  ScriptedPeer silent("[[\"stall\"]]");
  for (bool fail_over : {false, true}) {
    SCOPED_TRACE(fail_over);
    Log log;
    const std::error_code ec =
        ConnectThrough(Proxy(Type::kHttp, silent.Port(), fail_over), 60, std::chrono::seconds(2));
    ExpectInOrder({"Failed to receive HTTP response: " + kAborted,
                   "Failed to connect to socket: " + kAborted});
    if (fail_over) {
      EXPECT_FALSE(ec) << ec.message();
      ExpectInOrder({"The connection through the proxy used up its half of the attempt's time "
                     "(1.0 s of 2.0 s, --max-time); the direct connection has the other half",
                     "Failed to connect to proxy, failing over to QOB", Connected()});
      EXPECT_FALSE(Log::Has("The attempt used up its time")) << Log::Text();
    } else {
      EXPECT_EQ(ec, update::error::Code::attempt_too_long) << ec.message();
      ExpectInOrder({"The attempt used up its time of 2.0 s (--max-time) in the connection "
                     "through the proxy"});
      EXPECT_FALSE(Log::Has("Connected to")) << Log::Text();
      EXPECT_FALSE(Log::Has("half of the attempt's time")) << Log::Text();
    }
  }
}

}  // namespace

namespace {

// A listener on every local address of both families, which tells whether anything connected.
class Listener {
 public:
  Listener() {
    acceptor_.open(asio::ip::tcp::v6());
    acceptor_.set_option(asio::ip::v6_only(false));
    acceptor_.bind({asio::ip::address_v6::any(), 0});
    acceptor_.listen();
    acceptor_.non_blocking(true);
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  // Whether a connection is waiting to be accepted; it is taken and closed.
  bool Connected() {
    asio::ip::tcp::socket peer(io_);
    std::error_code ec;
    acceptor_.accept(peer, ec);
    return !ec;
  }

 private:
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_{io_};
};

// What the configuration can name that cannot be meant, or that the resolver would read as
// another address than the certificate check: refused with a line that names it, before
// anything is resolved or connected, for a server reached directly or through each type of
// proxy, and for a proxy.
TEST(TunnelTarget, AddressesAndPortsThatCannotBeMeantConnectNothing) {
  Listener listener;
  const std::string port = std::to_string(listener.port());
  const std::string wrapped = std::to_string(listener.port() + 65536);
  const std::string lax = ": an IPv4 address is four decimal numbers from 0 to 255, without "
                          "leading zeros";
  const std::string unspecified = ": the unspecified address names no host";
  const std::string not_port = ": a port is a number from 1 to 65535";
  struct Case {
    std::string host, port;
    std::string line;
  };
  const std::vector<Case> servers = {
      {"0177.0.0.1", port, "Refused server address 0177.0.0.1" + lax},
      {"0x7f.1", port, "Refused server address 0x7f.1" + lax},
      {"127.1", port, "Refused server address 127.1" + lax},
      {"2130706433", port, "Refused server address 2130706433" + lax},
      {"127.0.0.01", port, "Refused server address 127.0.0.01" + lax},
      {"0.0.0.0", port, "Refused server address 0.0.0.0" + unspecified},
      {"::", port, "Refused server address [::]" + unspecified},
      {"::ffff:0.0.0.0", port, "Refused server address [::ffff:0.0.0.0]" + unspecified},
      {"127.0.0.1", wrapped, "Refused server port " + wrapped + not_port},
      {"127.0.0.1", "0", "Refused server port 0" + not_port},
      {"127.0.0.1", "-" + port, "Refused server port -" + port + not_port},
  };
  // Directly, then through each type of proxy (the listener stands for the proxy): the server is
  // refused before the proxy is reached.
  for (Type type : {Type::kNone, Type::kHttp, Type::kSocks4, Type::kSocks5}) {
    for (const auto& c : servers) {
      SCOPED_TRACE("proxy type " + std::string(update::proxy::NameOfType(type)) + ", server " + c.host + " port " +
                   c.port);
      Log log;
      TunnelOnly transport(2);
      if (type != Type::kNone) transport.SetProxy(Proxy(type, port, false));
      std::error_code ec;
      transport.Connect(c.host, c.port, ec);
      EXPECT_EQ(ec, std::errc::invalid_argument) << ec.message();
      EXPECT_TRUE(Log::Has(c.line)) << Log::Text();
      EXPECT_FALSE(Log::Has("Connected to")) << Log::Text();
      EXPECT_FALSE(listener.Connected());
    }
  }
  // A proxy named so (the listener is where each would lead): the proxied attempt fails before
  // anything is resolved; with fall-back the server is then reached directly.
  const std::vector<Case> proxies = {
      {"0177.0.0.1", port, "Refused proxy address 0177.0.0.1" + lax},
      {"0x7f.1", port, "Refused proxy address 0x7f.1" + lax},
      {"0.0.0.0", port, "Refused proxy address 0.0.0.0" + unspecified},
      {"::", port, "Refused proxy address [::]" + unspecified},
      {"127.0.0.1", wrapped, "Refused proxy port " + wrapped + not_port},
      {"127.0.0.1", "70000", "Refused proxy port 70000" + not_port},
  };
  ScriptedPeer server("[[\"echo\"]]");
  for (Type type : {Type::kHttp, Type::kSocks4, Type::kSocks5}) {
    for (const auto& c : proxies) {
      for (bool fail_over : {false, true}) {
        SCOPED_TRACE("proxy type " + std::string(update::proxy::NameOfType(type)) + ", proxy " + c.host + " port " +
                     c.port + (fail_over ? ", with fall-back" : ""));
        Log log;
        TunnelOnly transport(2);
        transport.SetProxy(Proxy(type, c.port, fail_over, "", "", c.host));
        std::error_code ec;
        transport.Connect("127.0.0.1", server.Port(), ec);
        EXPECT_FALSE(listener.Connected());
        EXPECT_TRUE(Log::Has(c.line)) << Log::Text();
        EXPECT_TRUE(Log::Has("Failed to connect to socket: " +
                             Message(std::make_error_code(std::errc::invalid_argument))))
            << Log::Text();
        if (fail_over) {
          EXPECT_FALSE(ec) << ec.message();
          EXPECT_TRUE(Log::Has("Connected to 127.0.0.1:" + server.Port())) << Log::Text();
        } else {
          EXPECT_EQ(ec, std::errc::invalid_argument) << ec.message();
          EXPECT_FALSE(Log::Has("Connected to")) << Log::Text();
        }
      }
    }
  }
}

// The strict forms are connected to as they read, the same addresses the certificate check is
// given.
TEST(TunnelTarget, StrictAddressesConnect) {
  Listener listener;
  const std::string port = std::to_string(listener.port());
  for (const char* host : {"127.0.0.1", "::1", "::ffff:127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    Log log;
    TunnelOnly transport(2);
    std::error_code ec;
    transport.Connect(host, port, ec);
    EXPECT_FALSE(ec) << ec.message() << "\n" << Log::Text();
    EXPECT_TRUE(listener.Connected());
    EXPECT_FALSE(Log::Has("Refused")) << Log::Text();
  }
}

}  // namespace
