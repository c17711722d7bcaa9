// What the plain-HTTP transport logs of the reply that comes through a tunnel, when the proxy
// answers there itself (as an intercepting proxy does) and repeats the credential it was sent:
// the log file and the console show the reply's status line and allowed header lines, never
// the credential. The proxy is the scripted peer, through HTTP CONNECT and SOCKS5.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "credential_shown.h"
#include "error.h"
#include "handshake_runner.h"
#include "kzo/error.h"
#include "peer.h"
#include "proxy/redact.h"
#include "support/string_sink.h"
#include "transport/legacy_downloader.h"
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

// What one exchange through a proxy wrote to the log file and to the console.
struct Logged {
  std::string file;
  std::string console;
};

// One exchange through the proxy of `settings`, the console captured: the request written,
// then the reply read to its end, which fails with `expected`.
Logged LoggedExchange(const update::Attributes::Proxy& settings, std::error_code expected) {
  update::LegacyDownloader transport(10);
  transport.SetProxy(settings);

  testing::internal::CaptureStdout();
  std::error_code ec;
  transport.Connect(kServer, "80", ec);
  EXPECT_FALSE(ec) << ec.message();
  transport.Write(kBody, sizeof kBody - 1, ec);
  EXPECT_FALSE(ec) << ec.message();
  std::string reply;
  test_support::ReadWhole(transport, reply, ec);
  EXPECT_EQ(ec, expected) << ec.message();
  Logged logged;
  logged.console = testing::internal::GetCapturedStdout();
  logged.file = Log::Text();
  return logged;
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
    update::proxy::Type type;
    std::string handshake;  // the proxy's script up to the open tunnel
  };
  const std::vector<Proxy> proxies = {
      {"HTTP CONNECT", update::proxy::Type::kHttp, test::HttpGranted()},
      {"SOCKS5, user name and password", update::proxy::Type::kSocks5,
       test::Socks5Granted(kUser, kPassword, sizeof kServer - 1)},
  };
  struct Case {
    std::string name;
    update::proxy::Type type;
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
    const Logged logged =
        LoggedExchange(test::ProxySettings(c.type, "127.0.0.1", proxy.Port(), kUser, kPassword),
                       update::error::Code::empty_response);
    for (const std::string* where : {&logged.file, &logged.console}) {
      EXPECT_NE(where->find(test::Escaped(c.shown)), std::string::npos) << *where;
      EXPECT_EQ(CredentialShown(*where), "") << *where;
    }
    // The SOCKS5 request named the server; the HTTP proxy saw the token.
    if (c.type == update::proxy::Type::kHttp) {
      EXPECT_NE(proxy.Received().find(Hex(kToken)), std::string::npos);
    }
  }
  vlkc_set_log_to_console(0);
}

// A password with a space and letters outside ASCII, and the copies a proxy can make of it
// beyond those above. Each is repeated in the reply's header and at the start of its body, which
// is no package: the body's excerpt passes the same filter as the header.
const char kWidePassword[] = "Gr\xc3\xbc\xc3\x9f" "e aus K\xc3\xb6ln";  // Grüße aus Köln
constexpr char kWideToken[] = "dGVzdGVyOkdyw7zDn2UgYXVzIEvDtmxu";
constexpr char kWideAlone[] = "R3LDvMOfZSBhdXMgS8O2bG4=";

TEST(RedactTunnel, WhatAProxyMakesOfThePasswordIsNeverLogged) {
  struct Echo {
    const char* name;
    std::string text;   // in the body
    std::string lines;  // in the header
    std::string shown;  // the header lines the log shows of it
  };
  const std::string split = "Gr\xc3\xbc\xc3\x9f" "e a\r\nVia: us K\xc3\xb6ln";
  const std::string twice =
      "%2547%2572%25C3%25BC%25C3%259F%2565%2520%2561%2575%2573%2520%254B%25C3%25B6%256C%256E";
  const std::string decimal =
      "&#71;&#114;&#252;&#223;&#101;&#32;&#97;&#117;&#115;&#32;&#75;&#246;&#108;&#110;";
  const std::string hex =
      "&#x47;&#x72;&#xfc;&#xdf;&#x65;&#x20;&#x61;&#x75;&#x73;&#x20;&#x4b;&#xf6;&#x6c;&#x6e;";
  const std::string plus = "Gr%C3%BC%C3%9Fe+aus+K%C3%B6ln";
  const std::string upper = "GR\xc3\x9cSSE AUS K\xc3\x96LN";
  const std::vector<Echo> echoes = {
      {"split across two header lines", split, "Server: " + split,
       "\nServer: (hidden)\nVia: (hidden)"},
      {"the Base64 of the password alone", kWideAlone, std::string("Via: ") + kWideAlone,
       "\nVia: (hidden)"},
      {"percent-encoded twice", twice, "Via: " + twice, "\nVia: (hidden)"},
      {"decimal character references", decimal, "Via: " + decimal, "\nVia: (hidden)"},
      {"hexadecimal character references", hex, "Via: " + hex, "\nVia: (hidden)"},
      {"'+' for the space", plus, "Via: " + plus, "\nVia: (hidden)"},
      {"upper-cased", upper, "Server: " + upper, "\nServer: (hidden)"},
  };
  struct Proxy {
    const char* name;
    update::proxy::Type type;
    std::string handshake;
  };
  const std::vector<Proxy> proxies = {
      {"HTTP CONNECT", update::proxy::Type::kHttp, test::HttpGranted()},
      {"SOCKS5, user name and password", update::proxy::Type::kSocks5,
       test::Socks5Granted(kUser, kWidePassword, sizeof kServer - 1)},
  };
  const std::string filler(64, '-');
  vlkc_set_log_to_console(1);
  for (const Proxy& proxy_kind : proxies) {
    for (const Echo& echo : echoes) {
      SCOPED_TRACE(std::string(proxy_kind.name) + ", " + echo.name);
      const std::string body = echo.text + "\r\n" + filler;
      const std::string length = "Content-Length: " + std::to_string(body.size());
      const std::string reply =
          "HTTP/1.1 403 Forbidden\r\n" + length + "\r\n" + echo.lines + "\r\n\r\n" + body;
      Log log;
      ScriptedPeer proxy("[" + proxy_kind.handshake + AnswersInside(reply) + "]");
      const Logged logged = LoggedExchange(
          test::ProxySettings(proxy_kind.type, "127.0.0.1", proxy.Port(), kUser, kWidePassword),
          update::kzo::error::Code::bad_package_header);
      const std::string header = "HTTP response:\nHTTP/1.1 403 Forbidden\n" + length + echo.shown;
      // Of the body, its first 64 bytes are read; the echo at their start is hidden, also where
      // they cut it short.
      const std::string excerpt =
          "The reply is not an update package (HTTP status 403); it begins \"(hidden)" +
          body.substr(0, 64).substr(std::min<std::size_t>(echo.text.size(), 64)) + "\"";
      for (const std::string* where : {&logged.file, &logged.console}) {
        EXPECT_NE(where->find(test::Escaped(header)), std::string::npos) << *where;
        EXPECT_NE(where->find(test::Escaped(excerpt)), std::string::npos) << *where;
        for (const std::string& piece : {echo.text, split.substr(0, 8), split.substr(16)}) {
          EXPECT_EQ(where->find(piece), std::string::npos) << piece << " in " << *where;
        }
        EXPECT_EQ(test::FragmentShown(*where, kWideToken), "") << *where;
        EXPECT_EQ(test::FragmentShown(*where, kWideAlone), "") << *where;
      }
    }
  }
  vlkc_set_log_to_console(0);
}

}  // namespace
