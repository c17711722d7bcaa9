// The handshakes against real proxies from the system's packages, each started once per
// fixture on loopback ports, tunnelling to an echoing peer.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "handshake.h"
#include "peer.h"
#include "proxy/handshake.h"
#include "real_proxies.h"

namespace {

using test::kProxyPassword;
using test::kProxyUser;
using test::Log;
using update::proxy::kHttp;
using update::proxy::kSocks4;
using update::proxy::kSocks5;

// The server behind the proxy: sends back whatever it receives.
std::unique_ptr<test::ScriptedPeer> echo;

void StartEcho() {
  if (!echo) echo = std::make_unique<test::ScriptedPeer>("[[\"echo\"]]");
}

std::error_code Through(test::Handshake& h, int type, int proxy_port, const std::string& user,
                        const std::string& password, const std::string& host = "127.0.0.1",
                        const std::string& port = "") {
  update::proxy::StartHandshake(type, h.socket, "127.0.0.1", std::to_string(proxy_port), user,
                                password, host, port.empty() ? echo->Port() : port, h.expiry,
                                h.error);
  h.Run();
  return h.error;
}

// One proxy per fixture, started once and shared by its cases.
template <typename Proxy>
class RealProxy : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(test::InSandbox());
    StartEcho();
    proxy = new Proxy;
    ASSERT_TRUE(proxy->Ready());
  }
  static void TearDownTestSuite() {
    if (proxy != nullptr) proxy->Stop();
    delete proxy;
    proxy = nullptr;
  }
  static Proxy* proxy;
};
template <typename Proxy>
Proxy* RealProxy<Proxy>::proxy = nullptr;

using Squid = RealProxy<test::Squid>;

TEST_F(Squid, Connect) {
  Log log;
  test::Handshake h;
  const auto ec = Through(h, kHttp, proxy->open_port, "", "");
  EXPECT_EQ(ec, std::error_code()) << ec.message();
  EXPECT_EQ(h.Echo("through squid"), "through squid");
  EXPECT_TRUE(Log::Has("HTTP proxy response:\nHTTP/1.1 200")) << Log::Text();
}

TEST_F(Squid, BasicAuthentication) {
  Log log;
  test::Handshake h;
  auto ec = Through(h, kHttp, proxy->auth_port, kProxyUser, kProxyPassword);
  EXPECT_EQ(ec, std::error_code()) << ec.message();
  EXPECT_EQ(h.Echo("authenticated"), "authenticated");

  // Wrong or missing credentials: squid answers 407, which fails the status check.
  for (const char* password : {"wrong", ""}) {
    SCOPED_TRACE(password);
    test::Handshake refused;
    ec = Through(refused, kHttp, proxy->auth_port, *password ? kProxyUser : "", password);
    EXPECT_EQ(ec, update::proxy::http::result::bad_status);
    EXPECT_TRUE(Log::Has("HTTP/1.1 407")) << Log::Text();
  }
  EXPECT_FALSE(Log::Has(kProxyPassword));
}

TEST_F(Squid, ServerRefuses) {
  // squid answers the CONNECT itself when it cannot reach the server.
  Log log;
  test::Handshake h;
  const auto ec =
      Through(h, kHttp, proxy->open_port, "", "", "127.0.0.1", std::to_string(test::FreePort()));
  EXPECT_EQ(ec, update::proxy::http::result::bad_status);
  EXPECT_TRUE(Log::Has("HTTP proxy response:\nHTTP/1.1 503")) << Log::Text();
}

using Dante = RealProxy<test::Dante>;

TEST_F(Dante, Socks4) {
  Log log;
  test::Handshake h;
  // The user name of the settings is not sent: SOCKS4 goes out with an empty user ID.
  auto ec = Through(h, kSocks4, proxy->open_port, kProxyUser, kProxyPassword);
  EXPECT_EQ(ec, update::proxy::socks4::result::ok) << ec.message();
  EXPECT_EQ(h.Echo("socks4"), "socks4");

  // A server that requires user/password rejects any SOCKS4 request.
  test::Handshake rejected;
  ec = Through(rejected, kSocks4, proxy->auth_port, kProxyUser, kProxyPassword);
  EXPECT_EQ(ec, update::proxy::socks4::result::rejected_or_failed) << ec.message();
}

TEST_F(Dante, Socks5) {
  Log log;
  test::Handshake h;
  auto ec = Through(h, kSocks5, proxy->open_port, "", "");
  EXPECT_EQ(ec, update::proxy::socks5::result::ok) << ec.message();
  EXPECT_EQ(h.Echo("socks5"), "socks5");
  EXPECT_TRUE(Log::Has("SOCKS5 proxy auth method: 0x00")) << Log::Text();

  // The server's name goes to the proxy, which resolves it.
  test::Handshake named;
  ec = Through(named, kSocks5, proxy->open_port, "", "", "localhost");
  EXPECT_EQ(ec, update::proxy::socks5::result::ok) << ec.message();
  EXPECT_EQ(named.Echo("by name"), "by name");

  test::Handshake refused;
  ec = Through(refused, kSocks5, proxy->open_port, "", "", "127.0.0.1", std::to_string(test::FreePort()));
  EXPECT_EQ(ec, update::proxy::socks5::result::connection_refused) << ec.message();
}

TEST_F(Dante, Socks5UserPassword) {
  Log log;
  test::Handshake h;
  auto ec = Through(h, kSocks5, proxy->auth_port, kProxyUser, kProxyPassword);
  EXPECT_EQ(ec, update::proxy::socks5::result::ok) << ec.message();
  EXPECT_EQ(h.Echo("authenticated"), "authenticated");
  EXPECT_TRUE(Log::Has("SOCKS5 proxy auth method: 0x02")) << Log::Text();

  test::Handshake refused;
  ec = Through(refused, kSocks5, proxy->auth_port, kProxyUser, "wrong");
  EXPECT_EQ(ec, update::proxy::socks5::result::authentication_failed) << ec.message();
  EXPECT_FALSE(Log::Has(kProxyPassword));
}

using Microsocks = RealProxy<test::Microsocks>;

TEST_F(Microsocks, Socks5UserPassword) {
  Log log;
  test::Handshake h;
  auto ec = Through(h, kSocks5, proxy->port, kProxyUser, kProxyPassword);
  EXPECT_EQ(ec, update::proxy::socks5::result::ok) << ec.message();
  EXPECT_EQ(h.Echo("microsocks"), "microsocks");

  test::Handshake refused;
  ec = Through(refused, kSocks5, proxy->port, kProxyUser, "wrong");
  EXPECT_EQ(ec, update::proxy::socks5::result::authentication_failed) << ec.message();

  // Without a user name the proxy finds no method it accepts... or asks for credentials that
  // are empty; either way no tunnel.
  test::Handshake anonymous;
  ec = Through(anonymous, kSocks5, proxy->port, "", "");
  EXPECT_NE(ec, update::proxy::socks5::result::ok);
}

using Tinyproxy = RealProxy<test::Tinyproxy>;

TEST_F(Tinyproxy, Http10StatusIsRefused) {
  Log log;
  test::Handshake h;
  const auto ec = Through(h, kHttp, proxy->port, "", "");
  EXPECT_EQ(ec, update::proxy::http::result::bad_status);
  EXPECT_EQ(ec.message(), "HTTP bad status");
  EXPECT_TRUE(Log::Has("HTTP proxy response:\nHTTP/1.0 200")) << Log::Text();
}

}  // namespace
