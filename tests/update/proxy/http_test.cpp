// HTTP CONNECT handshake against the scripted peer: request bytes, replies, failures.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "handshake_runner.h"
#include "peer.h"
#include "proxy/http.h"
#include "proxy/redact.h"
#include "support/error_category.h"
#include "vlkc_log.h"

namespace {

using test::Hex;
using test::Log;
using test::ScriptedPeer;

std::string Script(const std::string& reply) {
  return "[[\"read_until\",\"0d0a0d0a\"],[\"send\",\"" + Hex(reply) + "\"],[\"echo\"]]";
}

std::error_code Connect(test::Handshake& h, const std::string& proxy_port, const std::string& host,
                        const std::string& port, const std::string& user = "",
                        const std::string& password = "",
                        const std::string& proxy_host = "127.0.0.1") {
  update::proxy::http::Start(h.socket, proxy_host, proxy_port, host, port, {user, password},
                             h.expiry, h.error);
  h.Run();
  return h.error;
}

// How the log writer shows text with line breaks: each one escaped, all on one line.
std::string Escaped(const std::string& text) {
  std::string shown;
  for (const char c : text) shown += c == '\r' ? "\\r" : c == '\n' ? "\\n" : std::string(1, c);
  return shown;
}

// The first run of kMinFragment characters of token that text shows, or empty.
std::string FragmentShown(const std::string& text, const std::string& token) {
  const std::size_t fragment = update::proxy::kMinFragment;
  for (std::size_t at = 0; at + fragment <= token.size(); ++at) {
    if (text.find(token.substr(at, fragment)) != std::string::npos) return token.substr(at, fragment);
  }
  return "";
}

struct RequestCase {
  const char* user;
  const char* password;
  const char* host;
  const char* port;
  const char* request;
};

TEST(HttpProxy, RequestBytes) {
  const std::vector<RequestCase> cases = {
      {"", "", "update.example.net", "443",
       "CONNECT update.example.net:443 HTTP/1.1\r\nHost: update.example.net\r\n"
       "Proxy-Connection: Keep-Alive\r\nProxy-Authorization: Basic *\r\n"
       "Content-Length: 0\r\n\r\n"},
      // A user name without a password still carries the colon.
      {"user", "", "update.example.net", "80",
       "CONNECT update.example.net:80 HTTP/1.1\r\nHost: update.example.net\r\n"
       "Proxy-Connection: Keep-Alive\r\nProxy-Authorization: Basic dXNlcjo=\r\n"
       "Content-Length: 0\r\n\r\n"},
      {"tester", "secret", "192.0.2.1", "8443",
       "CONNECT 192.0.2.1:8443 HTTP/1.1\r\nHost: 192.0.2.1\r\n"
       "Proxy-Connection: Keep-Alive\r\nProxy-Authorization: Basic dGVzdGVyOnNlY3JldA==\r\n"
       "Content-Length: 0\r\n\r\n"},
      // An IPv6 address is written in brackets, in the request line and the Host line alike.
      {"", "", "2001:db8::1", "443",
       "CONNECT [2001:db8::1]:443 HTTP/1.1\r\nHost: [2001:db8::1]\r\n"
       "Proxy-Connection: Keep-Alive\r\nProxy-Authorization: Basic *\r\n"
       "Content-Length: 0\r\n\r\n"},
      // A password with a colon is sent as it is; only the first colon separates the user.
      {"u", "p:w", "h", "1", 
       "CONNECT h:1 HTTP/1.1\r\nHost: h\r\nProxy-Connection: Keep-Alive\r\n"
       "Proxy-Authorization: Basic dTpwOnc=\r\nContent-Length: 0\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    test::PeerHandshake h(Script("HTTP/1.1 200 Connection established\r\n\r\n"));
    const auto ec = Connect(h, h.peer.Port(), c.host, c.port, c.user, c.password);
    EXPECT_EQ(ec, std::error_code()) << ec.message();
    EXPECT_EQ(h.peer.Received(), Hex(c.request));
    // The tunnel carries the caller's bytes from here on.
    EXPECT_EQ(h.Echo("ping"), "ping");
  }
}

struct ReplyCase {
  const char* name;
  std::string script;
  std::error_code expected;
  const char* line;  // a log line the outcome must write, or empty
};

TEST(HttpProxy, Replies) {
  const std::error_code ok;
  const std::error_code bad = update::proxy::http::result::bad_status;
  std::string endless = "HTTP/1.1 200 OK\r\nX-Filler: ";
  // Headers of exactly the bound and one byte over it, empty line included.
  const auto sized = [](std::size_t size) {
    const std::string head = "HTTP/1.1 200 OK\r\nX-Filler: ";
    return "[[\"read_until\",\"0d0a0d0a\"],[\"send\",\"" + Hex(head) +
           "\"],[\"send_repeat\",\"61\"," + std::to_string(size - head.size() - 4) +
           "],[\"send\",\"0d0a0d0a\"],[\"echo\"]]";
  };
  const std::vector<ReplyCase> cases = {
      {"granted", Script("HTTP/1.1 200 Connection established\r\n\r\n"), ok,
       "HTTP proxy response:\nHTTP/1.1 200 Connection established"},
      {"any reason and headers", Script("HTTP/1.1 200 Whatever\r\nVia: 1.1 p\r\nX: y\r\n\r\n"), ok,
       ""},
      {"version 1.0", Script("HTTP/1.0 200 Connection established\r\n\r\n"), bad, ""},
      {"407", Script("HTTP/1.1 407 Proxy Authentication Required\r\n"
                     "Proxy-Authenticate: Basic realm=\"p\"\r\n\r\n"), bad,
       "HTTP/1.1 407 Proxy Authentication Required"},
      {"500", Script("HTTP/1.1 500 Internal\r\n\r\n"), bad, ""},
      {"shorter than a status line", Script("HTTP/1.1\r\n\r\n"), bad, ""},
      {"empty header", Script("\r\n\r\n"), bad, ""},
      {"close before the reply", "[[\"read_until\",\"0d0a0d0a\"],[\"close\"]]",
       asio::error::misc_errors::eof, "Failed to receive HTTP response: End of file"},
      {"close inside the reply",
       "[[\"read_until\",\"0d0a0d0a\"],[\"send\",\"" + Hex("HTTP/1.1 200 OK\r\n") +
           "\"],[\"close\"]]",
       asio::error::misc_errors::eof, "Failed to receive HTTP response: End of file"},
      {"header at the bound", sized(64 * 1024), ok, ""},
      {"header over the bound", sized(64 * 1024 + 1),
       std::make_error_code(std::errc::message_size),
       "Failed to receive HTTP response: Message too long"},
      // A header that never ends is cut off at the bound, long before any time limit.
      {"header without end",
       "[[\"read_until\",\"0d0a0d0a\"],[\"send\",\"" + Hex(endless) + "\"],[\"stream\",\"61\"]]",
       std::make_error_code(std::errc::message_size),
       "Failed to receive HTTP response: Message too long"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::PeerHandshake h(c.script);
    const auto ec = Connect(h, h.peer.Port(), "update.example.net", "443");
    EXPECT_EQ(ec, c.expected) << ec.message();
    if (*c.line != '\0') {
      EXPECT_TRUE(Log::Has(Escaped(c.line))) << Log::Text();
    }
  }
}

TEST(HttpProxy, RefusedReplyIsNotRetried) {
  test::PeerHandshake h(
      "[[\"read_until\",\"0d0a0d0a\"],[\"send\",\"" +
      Hex("HTTP/1.1 407 Proxy Authentication Required\r\n\r\n") + "\"],[\"stall\"]]");
  const auto ec = Connect(h, h.peer.Port(), "h", "443", "tester", "secret");
  EXPECT_EQ(ec, update::proxy::http::result::bad_status);
  EXPECT_EQ(ec.message(), "HTTP bad status");
  EXPECT_STREQ(ec.category().name(), "http");
  h.socket.close();
  h.peer.Stop();
  const std::string received = h.peer.Received();
  EXPECT_EQ(received.find(Hex("CONNECT")), 0u);
  EXPECT_EQ(received.find(Hex("CONNECT"), 1), std::string::npos);
  // Neither the password nor the header that carries it reaches the log.
  EXPECT_FALSE(Log::Has("secret"));
  EXPECT_FALSE(Log::Has("dGVzdGVyOnNlY3JldA=="));
}

// A proxy that echoes the request (or shows the credential in its reply some other way) puts
// the user's password, in Base64 or in plain text, in front of the log writer: neither the log
// file nor the console may show it, while the rest of the reply is logged as it came.
TEST(HttpProxy, EchoedCredentialIsNeverLogged) {
  const std::string encoded = "dGVzdGVyOnNlY3JldA==";  // tester:secret
  std::string escaped;
  for (const char c : encoded) escaped += "%" + Hex(std::string(1, c));
  const std::string refused = "HTTP/1.1 407 Proxy Authentication Required\r\n";
  struct Case {
    const char* name;
    std::string script;
    std::vector<std::string> shown;  // logged as they are
  };
  const std::vector<Case> cases = {
      {"echo of the request", "[[\"echo\"]]",
       {"HTTP proxy response:\nCONNECT h:443 HTTP/1.1\r\nHost: h\r\n"
        "Proxy-Connection: Keep-Alive\r\nProxy-Authorization: (hidden)\r\n"
        "Content-Length: 0\r\n"}},
      {"granted, header repeated in lower case",
       Script("HTTP/1.1 200 OK\r\nproxy-authorization: Basic " + encoded + "\r\nVia: p\r\n\r\n"),
       {"HTTP/1.1 200 OK\r\nproxy-authorization: (hidden)\r\nVia: p\r\n"}},
      {"error page quoting the header",
       Script("HTTP/1.1 400 Bad Request\r\nContent-Type: text/html\r\n\r\n<pre>Basic " + encoded +
              "</pre>"),
       {"HTTP/1.1 400 Bad Request\r\nContent-Type: text/html\r\n"}},
      {"decoded credential",
       Script("HTTP/1.1 403 Forbidden\r\nX-Denied-User: tester:secret\r\n\r\n"),
       {"HTTP/1.1 403 Forbidden\r\nX-Denied-User: (hidden)\r\n"}},
      // Copies that are not the token as sent, in the header and in a body.
      {"unpadded copy", Script(refused + "X-Echo: Basic dGVzdGVyOnNlY3JldA\r\n\r\n"),
       {"\r\nX-Echo: Basic (hidden)\r\n"}},
      {"percent-encoded copy", Script(refused + "X-Echo: Basic%20dGVzdGVyOnNlY3JldA%3D%3D\r\n\r\n"),
       {"\r\nX-Echo: Basic%20(hidden)\r\n"}},
      {"copy with every character escaped", Script(refused + "X-Echo: " + escaped + "\r\n\r\n"),
       {"\r\nX-Echo: (hidden)\r\n"}},
      {"first characters of the token", Script(refused + "X-Echo: Basic dGVzdGVyOn...\r\n\r\n"),
       {"\r\nX-Echo: Basic (hidden)...\r\n"}},
      {"unpadded copy in the body",
       Script(refused + "Content-Type: text/plain\r\n\r\nBasic dGVzdGVyOnNlY3JldA\n"),
       {refused + "Content-Type: text/plain\r\n"}},
      {"percent-encoded copy in the body",
       Script(refused + "Content-Type: text/plain\r\n\r\n?auth=dGVzdGVyOnNlY3JldA%3D%3D\n"),
       {refused + "Content-Type: text/plain\r\n"}},
      // A header that quotes a credential header shows none of its value, ours or not.
      {"credential header quoted in a header",
       Script(refused + "X-Request: <li>Proxy-Authorization: Basic b3RoZXI6cGFzcw==</li>\r\n"
                        "X-Note: <b>authorization :</b> Bearer abc\r\n\r\n"),
       {"\r\nX-Request: <li>Proxy-Authorization: (hidden)\r\n"
        "X-Note: <b>authorization : (hidden)\r\n"}},
  };
  vlkc_set_log_to_console(1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::PeerHandshake h(c.script);
    testing::internal::CaptureStdout();
    Connect(h, h.peer.Port(), "h", "443", "tester", "secret");
    const std::string console = testing::internal::GetCapturedStdout();
    const std::string file = Log::Text();
    EXPECT_NE(file.find("HTTP proxy response:"), std::string::npos) << file;
    for (const std::string* where : {&file, &console}) {
      EXPECT_EQ(where->find(encoded), std::string::npos) << *where;
      EXPECT_EQ(FragmentShown(*where, encoded), "") << *where;
      EXPECT_EQ(where->find("secret"), std::string::npos) << *where;
      for (const auto& text : c.shown) {
        EXPECT_NE(where->find(Escaped(text)), std::string::npos) << *where;
      }
    }
  }
  vlkc_set_log_to_console(0);
}

// An error page that lists the request's header lines, sent in one write: the first read of the
// reply takes 512 bytes and so ends ten characters into the token the page repeats. The log shows
// the status line and the header, and not a byte of the page.
TEST(HttpProxy, ErrorPageCutInsideTheToken) {
  const std::string encoded = "dGVzdGVyOnNlY3JldA==";  // tester:secret
  const std::string header =
      "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"proxy\"\r\n"
      "Content-Type: text/html\r\nConnection: close\r\n\r\n";
  std::string page =
      "<html><head><title>407 Proxy Authentication Required</title></head><body>\n"
      "<h1>Proxy Authentication Required</h1>\n<p>The request was:</p>\n<ul>\n"
      "<li>CONNECT h:443 HTTP/1.1</li>\n<li>Host: h</li>\n<li>Proxy-Connection: Keep-Alive</li>\n";
  const std::string quoted = "<li>Proxy-Authorization: Basic ";
  const std::size_t token_at = 512 - 10;
  page += "<p>" + std::string(token_at - header.size() - page.size() - 7 - quoted.size(), '.') +
          "</p>" + quoted + encoded + "</li>\n<li>Content-Length: 0</li>\n</ul></body></html>\n";
  const std::string reply = header + page;
  ASSERT_EQ(reply.find(encoded), token_at);

  vlkc_set_log_to_console(1);
  test::PeerHandshake h(Script(reply));
  testing::internal::CaptureStdout();
  const auto ec = Connect(h, h.peer.Port(), "h", "443", "tester", "secret");
  const std::string console = testing::internal::GetCapturedStdout();
  vlkc_set_log_to_console(0);
  EXPECT_EQ(ec, update::proxy::http::result::bad_status);
  const std::string file = Log::Text();
  for (const std::string* where : {&file, &console}) {
    // The message's last line break is the line's end.
    const std::string logged =
        Escaped("HTTP proxy response:\n" + header.substr(0, header.size() - 1));
    EXPECT_NE(where->find(logged), std::string::npos) << *where;
    EXPECT_EQ(FragmentShown(*where, encoded), "") << *where;
    EXPECT_EQ(where->find("<li>"), std::string::npos) << *where;
  }
}

TEST(HttpProxy, HideCredentials) {
  using update::proxy::HideCredentials;
  struct Case {
    std::string text;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"HTTP/1.1 200 OK\r\nVia: 1.1 p\r\n\r\n", "HTTP/1.1 200 OK\r\nVia: 1.1 p\r\n\r\n"},
      {"Proxy-Authorization: Basic abc\r\n", "Proxy-Authorization: (hidden)\r\n"},
      {"AUTHORIZATION: Bearer t\nCookie: a=b\nSet-Cookie: c=d\nX: y\n",
       "AUTHORIZATION: (hidden)\nCookie: (hidden)\nSet-Cookie: (hidden)\nX: y\n"},
      // Spaces before the colon, a lone CR as the line break, a folded continuation.
      {"Proxy-Authorization : Basic abc\r\n", "Proxy-Authorization : (hidden)\r\n"},
      {"A: 1\rAuthorization: Basic abc\rB: 2", "A: 1\rAuthorization: (hidden)\rB: 2"},
      {"Authorization: Basic\r\n  abc\r\nB: 2\r\n", "Authorization: (hidden)\r\n (hidden)\r\nB: 2\r\n"},
      // An empty line ends the header: an indented body line is not a continuation.
      {"Authorization: x\r\n\r\n  body", "Authorization: (hidden)\r\n\r\n  body"},
      // Challenges carry no credential.
      {"Proxy-Authenticate: Basic realm=\"p\"\r\n", "Proxy-Authenticate: Basic realm=\"p\"\r\n"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(HideCredentials(c.text), c.shown) << c.text;
  EXPECT_EQ(HideCredentials("a KEY b KEYKEY", {"KEY", ""}), "a (hidden) b (hidden)(hidden)");
  EXPECT_EQ(HideCredentials("ab", {"", "b"}), "a(hidden)");
}

// What a reply shows of the credential sent: any run of four or more characters of the token,
// as it stands or percent-encoded, and whole copies of the plain text.
TEST(HttpProxy, HideSentCredential) {
  using update::proxy::HideCredentials;
  const update::proxy::Sent sent{"dGVzdGVyOnNlY3JldA==", "tester:secret"};
  struct Case {
    std::string text;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"X: dGVzdGVyOnNlY3JldA==", "X: (hidden)"},
      {"X: dGVzdGVyOnNlY3JldA", "X: (hidden)"},
      {"X: dGVzdGVyOnNlY3JldA%3d%3D;", "X: (hidden);"},
      {"X: %64%47%56%7a%64%47%56%79", "X: (hidden)"},
      {"X: %64GVzdGVy", "X: (hidden)"},
      // Two fragments apart, a fragment at either end, the longest fragment that stays.
      {"X: a=dGVz&b=Y3JldA==", "X: a=(hidden)&b=(hidden)"},
      {"dGVzdGVy: A==", "(hidden): A=="},
      {"X: dGV xyz", "X: dGV xyz"},
      {"X: tester%3Asecret", "X: (hidden)"},
      {"X: tester", "X: tester"},
      // Escapes that are not escapes, and a token character behind a percent sign.
      {"X: 100% %zz %4", "X: 100% %zz %4"},
      {"X: %dGVz", "X: %(hidden)"},
      // The value of a credential header quoted anywhere in a line goes to the end of the line.
      {"X-Request: <li>Proxy-Authorization: Basic b3RoZXI6cGFzcw==</li>",
       "X-Request: <li>Proxy-Authorization: (hidden)"},
      {"X: Set-Cookie\t: a=b", "X: Set-Cookie\t: (hidden)"},
      {"X-dGVzdGVy: <i>Cookie: a=b", "X-(hidden): <i>Cookie: (hidden)"},
      {"Date: Mon, 01 Jan 2024 10:00:00 GMT", "Date: Mon, 01 Jan 2024 10:00:00 GMT"},
  };
  for (const auto& c : cases) EXPECT_EQ(HideCredentials(c.text, sent), c.shown) << c.text;
  // A token shorter than a fragment is hidden whole only.
  EXPECT_EQ(HideCredentials("KE KEY", {"KEY", ""}), "KE (hidden)");
}

TEST(HttpProxy, ReplyHeader) {
  struct Case {
    std::string reply;
    std::string header;
  };
  const std::vector<Case> cases = {
      {"HTTP/1.1 200 OK\r\nVia: p\r\n\r\nserver bytes", "HTTP/1.1 200 OK\r\nVia: p\r\n\r\n"},
      {"HTTP/1.1 200 OK\r\n\r\n", "HTTP/1.1 200 OK\r\n\r\n"},
      // Other line breaks end the header as well, and so does an empty first line.
      {"HTTP/1.1 407 x\n\nbody\r\n\r\n", "HTTP/1.1 407 x\n\n"},
      {"HTTP/1.1 407 x\r\n\nbody\r\n\r\n", "HTTP/1.1 407 x\r\n\n"},
      {"HTTP/1.1 407 x\rA: b\r\rbody\r\n\r\n", "HTTP/1.1 407 x\rA: b\r\r"},
      {"\r\nbody\r\n\r\n", "\r\n"},
      {"no empty line", "no empty line"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(update::proxy::ReplyHeader(c.reply), c.header) << c.reply;
}

TEST(HttpProxy, ProxyUnreachable) {
  Log log;
  test::Handshake refused;
  auto ec = Connect(refused, std::to_string(test::FreePort()), "h", "443");
  EXPECT_EQ(ec, asio::error::connection_refused);
  EXPECT_TRUE(Log::Has("Failed to connect to proxy: Connection refused")) << Log::Text();

  test::Handshake unresolved;
  ec = Connect(unresolved, "3128", "h", "443", "", "", "proxy.invalid");
  EXPECT_TRUE(ec);
  EXPECT_TRUE(Log::Has("Failed to resolve proxy host: ")) << Log::Text();
}

TEST(HttpProxy, Category) {
  const auto& category = update::proxy::http::result_category();
  test_support::ExpectCategory(category, "http", {"ok", "HTTP bad status"}, {2});
  EXPECT_EQ(&category, &update::proxy::http::result_category());
}

}  // namespace
