// The handshakes against real proxies from the system's packages, each started once per
// fixture on loopback ports, tunnelling to an echoing peer.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <openssl/provider.h>

#include "handshake_runner.h"
#include "kzo/package.h"
#include "peer.h"
#include "proxy/handshake.h"
#include "real_proxies.h"
#include "support/transport.h"
#include "transport/legacy_downloader.h"
#include "transport/tls_downloader.h"

namespace {

using test::kProxyPassword;
using test::kProxyUser;
using test::Log;
using update::proxy::Type;
constexpr Type kHttp = Type::kHttp;
constexpr Type kSocks4 = Type::kSocks4;
constexpr Type kSocks5 = Type::kSocks5;

// The server behind the proxy: sends back whatever it receives.
std::unique_ptr<test::ScriptedPeer> echo;

void StartEcho() {
  if (!echo) echo = std::make_unique<test::ScriptedPeer>("[[\"echo\"]]");
}

// The distribution-server peer behind the proxies, plain and TLS, started once for the program.
std::unique_ptr<test_support::DistServer> dist;
std::unique_ptr<test_support::DistServer> dist_tls;

void ExchangeOnce(bool tls, Type type, int proxy_port, const std::string& user,
                  const std::string& password);

constexpr char kDistConfig[] = R"({
  "params": [["PEER_IP", "10.1.2.3"]],
  "objects": [
    {"type": "QOBI", "firmware": "00000000", "version": "00000000000000000000",
     "data_size": 100000, "seed": 7, "flags": 65537},
    {"type": "ZOVE", "firmware": "01000000", "version": "00000000000000000000",
     "data": "through the proxy", "flags": 0}
  ]})";

void StartDist() {
  if (dist) return;
  // DES for the package's objects comes from the legacy provider.
  static OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(nullptr, "/opt/velkarin/legacy.so");
  static OSSL_PROVIDER* standard = OSSL_PROVIDER_load(nullptr, "default");
  ASSERT_NE(legacy, nullptr);
  ASSERT_NE(standard, nullptr);
  test_support::DistServer::Options options;
  options.config_json = kDistConfig;
  dist = std::make_unique<test_support::DistServer>(options);

  // The TLS peer's certificate comes from a CA that the sandbox's system bundle now trusts; it
  // accepts the client certificate built into the program.
  ASSERT_TRUE(test::InSandbox());
  const std::string dir = test::ScratchDir("tls");
  const std::string make =
      "cd " + dir + " && "
      "openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj '/CN=Proxy Test Server CA' "
      "-keyout ca.key -out ca.pem && "
      "openssl req -newkey rsa:2048 -nodes -subj '/CN=127.0.0.1' -keyout server.key "
      "-out server.csr && "
      "printf 'subjectAltName=IP:127.0.0.1\\n' > san.ext && "
      "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 30 "
      "-extfile san.ext -out server.pem && cat server.pem ca.pem > chain.pem && "
      "cat ca.pem >> /etc/ssl/certs/ca-certificates.crt";
  ASSERT_EQ(test_support::Shell("(" + make + ") 2>/dev/null"), 0);
  test_support::DistServer::Options tls;
  tls.config_json = kDistConfig;
  tls.tls = true;
  tls.cert = dir + "/chain.pem";
  tls.key = dir + "/server.key";
  tls.client_ca = test_support::BinaryDir() + "/credentials/client-ca.pem";
  dist_tls = std::make_unique<test_support::DistServer>(tls);
}

// One request and one response package with the distribution-server peer through the proxy,
// over plain HTTP and over TLS; the response unpacked by the protocol layer.
void ExchangeThrough(Type type, int proxy_port, const std::string& user = "",
                     const std::string& password = "") {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS" : "plain HTTP");
    Log log;
    ExchangeOnce(tls, type, proxy_port, user, password);
  }
}

void ExchangeOnce(bool tls, Type type, int proxy_port, const std::string& user,
                  const std::string& password) {
  StartDist();
  ASSERT_TRUE(dist_tls);
  update::Attributes::Proxy proxy;
  proxy.type = type;
  proxy.host = "127.0.0.1";
  proxy.port = std::to_string(proxy_port);
  proxy.username = user;
  proxy.password = update::Secret(password);
  std::unique_ptr<update::Downloader> transport;
  if (tls) {
    transport = std::make_unique<update::TLSDownloader>(10);
  } else {
    transport = std::make_unique<update::LegacyDownloader>(10);
  }
  transport->SetProxy(proxy);

  std::error_code ec;
  const std::string bytes = test_support::CommandRequest(ec);
  ASSERT_FALSE(ec) << ec.message();

  const auto x =
      test_support::RunExchange(*transport, "127.0.0.1", (tls ? dist_tls : dist)->port(), bytes);
  ASSERT_FALSE(x.connect) << x.connect.message() << "\n" << Log::Text();
  std::vector<std::string> objects;
  ASSERT_NO_FATAL_FAILURE(test_support::UnpackReply(x, objects));
  // The signature object at the head, then what the peer was told to send.
  ASSERT_EQ(objects.size(), 4u);
  EXPECT_EQ(objects[0].substr(0, 4), "VSE1");
  EXPECT_NE(objects[1].find("PEER_IP=10.1.2.3"), std::string::npos);
  EXPECT_EQ(objects[2].size(), 100000u);
  EXPECT_EQ(objects[3], "through the proxy");
  EXPECT_TRUE(Log::Has("Connecting with proxy 127.0.0.1:" + proxy.port)) << Log::Text();
  EXPECT_FALSE(Log::Has("Failed")) << Log::Text();
}

std::error_code Through(test::Handshake& h, Type type, int proxy_port, const std::string& user,
                        const std::string& password, const std::string& host = "127.0.0.1",
                        const std::string& port = "") {
  return h.Connect(update::proxy::StartHandshake,
                   test::ProxySettings(type, "127.0.0.1", std::to_string(proxy_port), user, password),
                   host, port.empty() ? echo->Port() : port);
}

// A handshake through the proxy to the echoing peer (or to host:port) that ends with expected;
// the tunnel it opens carries text there and back.
void ExpectHandshake(const std::error_code& expected, Type type, int proxy_port, const std::string& user,
                     const std::string& password, const std::string& text = "",
                     const std::string& host = "127.0.0.1", const std::string& port = "") {
  test::Handshake h;
  const auto ec = Through(h, type, proxy_port, user, password, host, port);
  EXPECT_EQ(ec, expected) << ec.message();
  if (!text.empty()) {
    EXPECT_EQ(h.Echo(text), text);
  }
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
constexpr auto kBadStatus = update::proxy::http::error::Code::bad_status;
constexpr auto kAuthFailed = update::proxy::http::error::Code::auth_failed;
namespace socks4 = update::proxy::socks4;
namespace socks5 = update::proxy::socks5;

TEST_F(Squid, Connect) {
  Log log;
  ExpectHandshake(std::error_code(), kHttp, proxy->open_port, "", "", "through squid");
  EXPECT_TRUE(Log::Has("HTTP proxy response:\\nHTTP/1.1 200")) << Log::Text();
}

TEST_F(Squid, BasicAuthentication) {
  Log log;
  // The first request carries no credential; squid's 407 offers Basic, which the second
  // request answers.
  ExpectHandshake(std::error_code(), kHttp, proxy->auth_port, kProxyUser, kProxyPassword, "authenticated");
  EXPECT_TRUE(Log::Has("HTTP proxy response:\\nHTTP/1.1 407")) << Log::Text();
  EXPECT_TRUE(Log::Has("Proxy asks for Basic; using Basic")) << Log::Text();

  // Wrong or missing credentials: squid answers the Basic request with another 407; nothing
  // more is sent, and the line says why.
  ExpectHandshake(kAuthFailed, kHttp, proxy->auth_port, kProxyUser, "wrong");
  EXPECT_TRUE(Log::Has("HTTP/1.1 407")) << Log::Text();
  EXPECT_TRUE(Log::Has(std::string("Proxy refused the Basic credentials of user ") + kProxyUser))
      << Log::Text();
  ExpectHandshake(kAuthFailed, kHttp, proxy->auth_port, "", "");
  EXPECT_TRUE(Log::Has("Proxy asks for Basic credentials; no proxy user is configured"))
      << Log::Text();
  EXPECT_FALSE(Log::Has(kProxyPassword));
}

TEST_F(Squid, ServerRefuses) {
  // squid answers the CONNECT itself when it cannot reach the server.
  Log log;
  ExpectHandshake(kBadStatus, kHttp, proxy->open_port, "", "", "", "127.0.0.1", std::to_string(test::FreePort()));
  EXPECT_TRUE(Log::Has("HTTP proxy response:\\nHTTP/1.1 503")) << Log::Text();
  EXPECT_TRUE(Log::Has("HTTP proxy refused the tunnel with status 503")) << Log::Text();
}

TEST_F(Squid, ExchangesAPackage) {
  ExchangeThrough(kHttp, proxy->open_port);
  ExchangeThrough(kHttp, proxy->auth_port, kProxyUser, kProxyPassword);
}

using Dante = RealProxy<test::Dante>;

TEST_F(Dante, Socks4) {
  Log log;
  // The user name of the settings is not sent: SOCKS4 goes out with an empty user ID.
  ExpectHandshake(socks4::error::Code::ok, kSocks4, proxy->open_port, kProxyUser, kProxyPassword, "socks4");
  // A server that requires user/password rejects any SOCKS4 request.
  ExpectHandshake(socks4::error::Code::rejected_or_failed, kSocks4, proxy->auth_port, kProxyUser, kProxyPassword);
}

TEST_F(Dante, Socks5) {
  Log log;
  ExpectHandshake(socks5::error::Code::ok, kSocks5, proxy->open_port, "", "", "socks5");
  EXPECT_TRUE(Log::Has("SOCKS5 proxy auth method: 0x00")) << Log::Text();
  // The server's name goes to the proxy, which resolves it.
  ExpectHandshake(socks5::error::Code::ok, kSocks5, proxy->open_port, "", "", "by name", "localhost");
  ExpectHandshake(socks5::error::Code::connection_refused, kSocks5, proxy->open_port, "", "", "", "127.0.0.1",
                  std::to_string(test::FreePort()));
}

TEST_F(Dante, Socks5UserPassword) {
  Log log;
  ExpectHandshake(socks5::error::Code::ok, kSocks5, proxy->auth_port, kProxyUser, kProxyPassword, "authenticated");
  EXPECT_TRUE(Log::Has("SOCKS5 proxy auth method: 0x02")) << Log::Text();
  ExpectHandshake(socks5::error::Code::authentication_failed, kSocks5, proxy->auth_port, kProxyUser, "wrong");
  EXPECT_FALSE(Log::Has(kProxyPassword));
}

TEST_F(Dante, ExchangesAPackage) {
  ExchangeThrough(kSocks4, proxy->open_port);
  ExchangeThrough(kSocks5, proxy->open_port);
  ExchangeThrough(kSocks5, proxy->auth_port, kProxyUser, kProxyPassword);
}

using Microsocks = RealProxy<test::Microsocks>;

TEST_F(Microsocks, Socks5UserPassword) {
  Log log;
  ExpectHandshake(socks5::error::Code::ok, kSocks5, proxy->port, kProxyUser, kProxyPassword, "microsocks");
  ExpectHandshake(socks5::error::Code::authentication_failed, kSocks5, proxy->port, kProxyUser, "wrong");

  // Without a user name the proxy finds no method it accepts... or asks for credentials that
  // are empty; either way no tunnel.
  test::Handshake anonymous;
  const auto ec = Through(anonymous, kSocks5, proxy->port, "", "");
  EXPECT_NE(ec, socks5::error::Code::ok);
}

TEST_F(Microsocks, ExchangesAPackage) {
  ExchangeThrough(kSocks5, proxy->port, kProxyUser, kProxyPassword);
}

// tinyproxy and Apache grant the tunnel with "HTTP/1.0 200 Connection established": any 2xx
// reply of HTTP/1.0 or 1.1 opens it, and the tunnel then carries a whole exchange.
using Tinyproxy = RealProxy<test::Tinyproxy>;

TEST_F(Tinyproxy, Http10StatusOpensTheTunnel) {
  Log log;
  ExpectHandshake(std::error_code(), kHttp, proxy->port, "", "", "through tinyproxy");
  EXPECT_TRUE(Log::Has("HTTP proxy response:\\nHTTP/1.0 200")) << Log::Text();
}

TEST_F(Tinyproxy, ExchangesAPackage) {
  ExchangeThrough(kHttp, proxy->port);
}

using Apache = RealProxy<test::Apache>;

TEST_F(Apache, Http10StatusOpensTheTunnel) {
  Log log;
  ExpectHandshake(std::error_code(), kHttp, proxy->port, "", "", "through apache");
  EXPECT_TRUE(Log::Has("HTTP proxy response:\\nHTTP/1.0 200")) << Log::Text();
}

TEST_F(Apache, ServerRefuses) {
  // Apache answers the CONNECT itself when it cannot reach the server: the status is named.
  Log log;
  ExpectHandshake(kBadStatus, kHttp, proxy->port, "", "", "", "127.0.0.1",
                  std::to_string(test::FreePort()));
  EXPECT_TRUE(Log::Has("HTTP proxy refused the tunnel with status 503")) << Log::Text();
}

TEST_F(Apache, ExchangesAPackage) {
  ExchangeThrough(kHttp, proxy->port);
}

}  // namespace
