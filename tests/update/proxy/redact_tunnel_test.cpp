// What the plain-HTTP transport logs of the reply that comes through a tunnel, when the proxy
// answers there itself (as an intercepting proxy does) and repeats the credential it was sent:
// the log file and the console show the reply's status line and allowed header lines, never
// the credential. The proxy is the scripted peer, through HTTP CONNECT and SOCKS5.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "credential_shown.h"
#include "handshake_runner.h"
#include "error.h"
#include "legacy_downloader.h"
#include "peer.h"
#include "proxy/redact.h"
#include "tunnel_scripts.h"
#include "vlkc_log.h"

namespace {

using test::Hex;
using test::Log;
using test::ScriptedPeer;

constexpr char kUser[] = "tester";
constexpr char kPassword[] = "s3cret-Pass";
constexpr char kToken[] = "dGVzdGVyOnMzY3JldC1QYXNz";  // tester:s3cret-Pass
constexpr char kBody[] = "ping";
constexpr char kServer[] = "update.example.net";

// Whatever a text shows of the credential, in any letter case: four characters in a row of the
// token (also when cut into pieces), the password or the user name (and so the two joined).
std::string CredentialShown(const std::string& text) {
  const std::string fragment = test::FragmentShown(text, kToken);
  if (!fragment.empty()) return fragment;
  for (const char* secret : {kPassword, kUser}) {
    if (test::Lower(text).find(test::Lower(secret)) != std::string::npos) return secret;
  }
  return "";
}

// The proxy's part after the tunnel is up: it reads the transport's request and answers it.
std::string AnswersInside(const std::string& reply) {
  return "[\"read_until\",\"0d0a0d0a\"],[\"read\"," + std::to_string(sizeof kBody - 1) +
         "],[\"send\",\"" + Hex(reply) + "\"],[\"stall\"]";
}

// Each echo through each proxy: what the proxy repeats after the status line and Content-Length,
// and the lines the log shows of it after those two.
TEST(RedactTunnel, EchoedCredentialIsNeverLogged) {
  const std::string status = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n";
  const std::string shown_status = "HTTP response:\nHTTP/1.1 403 Forbidden\nContent-Length: 0";
  const std::string token_lower = test::Lower(kToken);
  std::string pieces;
  for (std::size_t at = 0; at < sizeof kToken - 1; at += 3) {
    pieces += std::string(kToken).substr(at, 3) + " ";
  }
  struct Echo {
    const char* name;
    std::string lines;
    std::string shown;
  };
  const std::vector<Echo> echoes = {
      {"the request", std::string("X-Your-Request: Proxy-Authorization: Basic ") + kToken, ""},
      {"the password", std::string("X-Blocked-Password: ") + kPassword, ""},
      {"the token in lower case", "Via: 1.1 p (" + token_lower + ")", "\nVia: 1.1 p ((hidden))"},
      {"the token in pieces of three", "Server: " + pieces, "\nServer: (hidden)"},
      {"user and password apart",
       std::string("Server: S3CRET-PASS\r\nVia: user=") + kUser + ", password=" + kPassword,
       "\nServer: (hidden)\nVia: user=(hidden), password=(hidden)"},
  };
  struct Proxy {
    const char* name;
    int type;
    std::string handshake;  // the proxy's script up to the open tunnel
  };
  const std::vector<Proxy> proxies = {
      {"HTTP CONNECT", 1, test::HttpGranted()},
      {"SOCKS5, user name and password", 3,
       test::Socks5Granted(kUser, kPassword, sizeof kServer - 1)},
  };
  struct Case {
    std::string name;
    int type;
    std::string script;
    std::string shown;
  };
  std::vector<Case> cases;
  for (const Proxy& proxy : proxies) {
    for (const Echo& echo : echoes) {
      cases.push_back({std::string(proxy.name) + ", " + echo.name, proxy.type,
                       "[" + proxy.handshake + AnswersInside(status + echo.lines + "\r\n\r\n") +
                           "]",
                       shown_status + echo.shown});
    }
  }
  vlkc_set_log_to_console(1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Log log;
    ScriptedPeer proxy(c.script);
    const update::Attributes::Proxy settings =
        test::ProxySettings(c.type, "127.0.0.1", proxy.Port(), kUser, kPassword);
    update::LegacyDownloader transport(10);
    transport.SetProxy(settings);

    testing::internal::CaptureStdout();
    std::error_code ec;
    transport.Connect(kServer, "80", ec);
    EXPECT_FALSE(ec) << ec.message();
    transport.Write(kBody, sizeof kBody - 1, ec);
    EXPECT_FALSE(ec) << ec.message();
    std::string reply;
    transport.Read(reply, ec);
    EXPECT_EQ(ec, update::error::Code::empty_response) << ec.message();
    const std::string console = testing::internal::GetCapturedStdout();
    const std::string file = Log::Text();
    for (const std::string* where : {&file, &console}) {
      EXPECT_NE(where->find(test::Escaped(c.shown)), std::string::npos) << *where;
      EXPECT_EQ(CredentialShown(*where), "") << *where;
    }
    // The SOCKS5 request named the server; the HTTP proxy saw the token.
    if (c.type == 1) {
      EXPECT_NE(proxy.Received().find(Hex(kToken)), std::string::npos);
    }
  }
  vlkc_set_log_to_console(0);
}

}  // namespace
