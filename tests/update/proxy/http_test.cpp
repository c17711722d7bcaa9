// HTTP CONNECT handshake against the scripted peer: request bytes, replies, failures.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "auth_scripts.h"
#include "credential_shown.h"
#include "handshake_runner.h"
#include "peer.h"
#include "proxy/http.h"
#include "proxy/redact.h"
#include "proxy_type.h"
#include "support/error_category.h"
#include "vlkc_log.h"

namespace {

using test::FragmentShown;
using test::Hex;
using test::Log;
using test::Lower;
using test::ScriptedPeer;

std::string Script(const std::string& reply) {
  return "[[\"read_until\",\"0d0a0d0a\"],[\"send\",\"" + Hex(reply) + "\"],[\"echo\"]]";
}

std::error_code Connect(test::Handshake& h, const std::string& proxy_port, const std::string& host,
                        const std::string& port, const std::string& user = "",
                        const std::string& password = "",
                        const std::string& proxy_host = "127.0.0.1") {
  return h.Connect(update::proxy::http::Start,
                   test::ProxySettings(update::proxy::Type::kHttp, proxy_host, proxy_port, user, password),
                   host, port);
}

using test::Escaped;

struct RequestCase {
  const char* user;
  const char* password;
  const char* host;
  const char* port;
  const char* request;
};

// The first request carries "Basic *", no credential, whatever is configured.
TEST(HttpProxy, RequestBytes) {
  const std::vector<RequestCase> cases = {
      {"", "", "update.example.net", "443",
       "CONNECT update.example.net:443 HTTP/1.1\r\nHost: update.example.net\r\n"
       "Proxy-Connection: Keep-Alive\r\nProxy-Authorization: Basic *\r\n"
       "Content-Length: 0\r\n\r\n"},
      {"user", "", "update.example.net", "80",
       "CONNECT update.example.net:80 HTTP/1.1\r\nHost: update.example.net\r\n"
       "Proxy-Connection: Keep-Alive\r\nProxy-Authorization: Basic *\r\n"
       "Content-Length: 0\r\n\r\n"},
      {"tester", "secret", "192.0.2.1", "8443",
       "CONNECT 192.0.2.1:8443 HTTP/1.1\r\nHost: 192.0.2.1\r\n"
       "Proxy-Connection: Keep-Alive\r\nProxy-Authorization: Basic *\r\n"
       "Content-Length: 0\r\n\r\n"},
      // An IPv6 address is written in brackets, in the request line and the Host line alike.
      {"", "", "2001:db8::1", "443",
       "CONNECT [2001:db8::1]:443 HTTP/1.1\r\nHost: [2001:db8::1]\r\n"
       "Proxy-Connection: Keep-Alive\r\nProxy-Authorization: Basic *\r\n"
       "Content-Length: 0\r\n\r\n"},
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

// The request that answers a 407 offering Basic carries the user and password (Base64 from
// Python's base64 module), on the same connection after the refusal.
TEST(HttpProxy, BasicAnswerBytes) {
  const std::string first =
      "CONNECT h:1 HTTP/1.1\r\nHost: h\r\nProxy-Connection: Keep-Alive\r\n"
      "Proxy-Authorization: Basic *\r\nContent-Length: 0\r\n\r\n";
  const std::vector<RequestCase> cases = {
      // A user name without a password still carries the colon.
      {"user", "", "h", "1",
       "CONNECT h:1 HTTP/1.1\r\nHost: h\r\nProxy-Connection: Keep-Alive\r\n"
       "Proxy-Authorization: Basic dXNlcjo=\r\nContent-Length: 0\r\n\r\n"},
      {"tester", "secret", "h", "1",
       "CONNECT h:1 HTTP/1.1\r\nHost: h\r\nProxy-Connection: Keep-Alive\r\n"
       "Proxy-Authorization: Basic dGVzdGVyOnNlY3JldA==\r\nContent-Length: 0\r\n\r\n"},
      // A password with a colon is sent as it is; only the first colon separates the user.
      {"u", "p:w", "h", "1",
       "CONNECT h:1 HTTP/1.1\r\nHost: h\r\nProxy-Connection: Keep-Alive\r\n"
       "Proxy-Authorization: Basic dTpwOnc=\r\nContent-Length: 0\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    test::PeerHandshake h(
        "[[\"read_until\",\"0d0a0d0a\"],[\"send\",\"" +
        Hex("HTTP/1.1 407 Proxy Authentication Required\r\n"
            "Proxy-Authenticate: Basic realm=\"p\"\r\nContent-Length: 0\r\n\r\n") +
        "\"],[\"read_until\",\"0d0a0d0a\"],[\"send\",\"" +
        Hex("HTTP/1.1 200 Connection established\r\n\r\n") + "\"],[\"echo\"]]");
    const auto ec = Connect(h, h.peer.Port(), c.host, c.port, c.user, c.password);
    EXPECT_EQ(ec, std::error_code()) << ec.message();
    EXPECT_EQ(h.peer.Received(), Hex(first) + Hex(c.request));
    if (!ec) {
      EXPECT_EQ(h.Echo("ping"), "ping");
    }
    EXPECT_TRUE(Log::Has("Proxy asks for Basic; using Basic")) << Log::Text();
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
  const std::error_code bad = update::proxy::http::error::Code::bad_status;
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
      // tinyproxy and Apache grant the tunnel with HTTP/1.0; any 2xx grants it.
      {"version 1.0", Script("HTTP/1.0 200 Connection established\r\n\r\n"), ok,
       "HTTP proxy response:\nHTTP/1.0 200 Connection established"},
      {"version 1.0, 204", Script("HTTP/1.0 204 No Content\r\n\r\n"), ok, ""},
      // The header ends where every reader of a reply header says it does: lines ended by LF
      // alone end it too, and the read stops there rather than at the size bound.
      {"lines ended by LF alone", Script("HTTP/1.1 200 Connection established\nVia: p\n\n"), ok,
       "HTTP proxy response:\nHTTP/1.1 200 Connection established"},
      // The empty line begun in one read and ended in the next: the search goes on where it
      // stopped, and the byte before it still tells where a line starts.
      {"empty line across two reads, CR LF",
       "[[\"read_until\",\"0d0a0d0a\"],[\"send\",\"" + Hex("HTTP/1.1 200 OK\r\nVia: p\r\n\r") +
           "\"],[\"wait\",0.3],[\"send\",\"0a\"],[\"echo\"]]",
       ok, "HTTP proxy response:\nHTTP/1.1 200 OK"},
      {"empty line across two reads, LF",
       "[[\"read_until\",\"0d0a0d0a\"],[\"send\",\"" + Hex("HTTP/1.1 200 OK\nVia: p\n") +
           "\"],[\"wait\",0.3],[\"send\",\"0a\"],[\"echo\"]]",
       ok, "HTTP proxy response:\nHTTP/1.1 200 OK"},
      {"299", Script("HTTP/1.1 299 Fine\r\n\r\n"), ok, ""},
      {"407", Script("HTTP/1.1 407 Proxy Authentication Required\r\n"
                     "Proxy-Authenticate: Basic realm=\"p\"\r\n\r\n"),
       update::proxy::http::error::Code::auth_failed,
       "Proxy asks for Basic credentials; no proxy user is configured"},
      {"300", Script("HTTP/1.1 300 Multiple Choices\r\n\r\n"), bad,
       "HTTP proxy refused the tunnel with status 300"},
      {"500", Script("HTTP/1.1 500 Internal\r\n\r\n"), bad,
       "HTTP proxy refused the tunnel with status 500"},
      {"version 2", Script("HTTP/2 200\r\n\r\n"), bad,
       "HTTP proxy reply has no HTTP/1.0 or HTTP/1.1 status line"},
      {"shorter than a status line", Script("HTTP/1.1\r\n\r\n"), bad,
       "HTTP proxy reply has no HTTP/1.0 or HTTP/1.1 status line"},
      {"empty header", Script("\r\n\r\n"), bad,
       "HTTP proxy reply has no HTTP/1.0 or HTTP/1.1 status line"},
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
  EXPECT_EQ(ec, update::proxy::http::error::Code::bad_status);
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

// A proxy that keeps its connection after a 407 and then closes it: the request goes once more
// on a new connection only when not a byte of its reply had come, since a proxy that began to
// answer has read the request and may have acted on it. A reply that breaks off after its first
// byte fails the attempt with its line, though the proxy's next connection would grant the tunnel.
TEST(HttpProxy, RequestSentAgainOnlyBeforeAnyByteOfTheReply) {
  struct Case {
    const char* name;
    std::string part;  // what comes of the reply to the request with the credential
    bool again;
  };
  const std::vector<Case> cases = {
      {"nothing", "", true},
      {"one byte", "H", false},
      {"a status line cut short", "HTTP/1.1 20", false},
      {"a header without its end", "HTTP/1.1 200 Connection established\r\nVia: 1.1 p\r\n",
       false},
  };
  const std::string refusal = test::Refusal("Proxy-Authenticate: Basic realm=\"p\"\r\n");
  const std::string again = "HTTP proxy closed the connection after its 407 without saying so";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string first =
        test::ReadRequest() + test::Send(refusal) + test::ReadRequest() +
        (c.part.empty() ? std::string() : test::Send(c.part));
    test::PeerHandshake h("{\"connections\":[" + test::Steps(first, "[\"close\"]") + "," +
                          test::Steps(test::ReadRequest() + test::Send(test::Granted())) + "]}");
    const auto ec = Connect(h, h.peer.Port(), "h", "443", "tester", "secret");
    const std::string log = Log::Text();
    if (c.again) {
      EXPECT_FALSE(ec) << ec.message() << "\n" << log;
      EXPECT_TRUE(Log::Has(again)) << log;
    } else {
      EXPECT_EQ(ec, asio::error::eof) << ec.message() << "\n" << log;
      EXPECT_TRUE(Log::Has("Failed to receive HTTP response: End of file")) << log;
      EXPECT_FALSE(Log::Has(again)) << log;
    }
    h.socket.close();
    h.peer.Stop();
    // "Basic *" and the credential on the first connection; the credential once more on a
    // second one only when nothing of the reply had come.
    const std::vector<std::string> sent = test::Authorizations(h.peer.Received());
    EXPECT_EQ(sent.size(), c.again ? 3u : 2u) << log;
  }
}

// A proxy that echoes the request (or shows the credential in its reply some other way) puts
// the user's password, in Base64 or in plain text, in front of the log writer: neither the log
// file nor the console may show it, in any letter case, whole or in pieces; what they show is
// the status line and the allowed header lines.
TEST(HttpProxy, EchoedCredentialIsNeverLogged) {
  const std::string encoded = "dGVzdGVyOnNlY3JldA==";  // tester:secret
  std::string escaped;
  for (const char c : encoded) escaped += "%" + Hex(std::string(1, c));
  const std::string refused = "HTTP/1.1 407 Proxy Authentication Required";
  const auto reply = [&](const std::string& lines) {
    return Script(refused + "\r\n" + lines + "\r\n");
  };
  struct Case {
    const char* name;
    std::string script;
    std::string shown;  // logged as it is
  };
  const std::vector<Case> cases = {
      // The request that answers the proxy's Basic offer, echoed.
      {"echo of the request",
       "[[\"read_until\",\"0d0a0d0a\"],[\"send\",\"" +
           Hex(refused + "\r\nProxy-Authenticate: Basic realm=\"p\"\r\nContent-Length: 0\r\n\r\n") +
           "\"],[\"echo\"]]",
       "HTTP proxy response:\nCONNECT h:443 HTTP/1.1\nContent-Length: 0"},
      {"granted, header repeated in lower case",
       Script("HTTP/1.1 200 OK\r\nproxy-authorization: Basic " + encoded + "\r\nVia: p\r\n\r\n"),
       "HTTP/1.1 200 OK\nVia: p"},
      {"error page quoting the header",
       Script("HTTP/1.1 400 Bad Request\r\nContent-Type: text/html\r\n\r\n<pre>Basic " + encoded +
              "</pre>"),
       "HTTP/1.1 400 Bad Request\nContent-Type: text/html"},
      {"header of its own quoting the request",
       reply("X-Your-Request: Proxy-Authorization: Basic " + encoded + "\r\n"),
       "HTTP proxy response:\n" + refused + "\n"},
      {"decoded credential", reply("Server: tester:secret\r\n"), "\nServer: (hidden)\n"},
      // Copies that are not the token as sent.
      {"unpadded copy", reply("Via: Basic dGVzdGVyOnNlY3JldA\r\n"), "\nVia: Basic (hidden)\n"},
      {"percent-encoded copy", reply("Via: Basic%20dGVzdGVyOnNlY3JldA%3D%3D\r\n"),
       "\nVia: Basic%20(hidden)\n"},
      {"copy with every character escaped", reply("Via: " + escaped + "\r\n"),
       "\nVia: (hidden)\n"},
      {"first characters of the token", reply("Via: Basic dGVzdGVyOn...\r\n"),
       "\nVia: Basic (hidden)...\n"},
      {"lower-cased copy", reply("Via: 1.1 p (dgvzdgvyonnly3jlda==)\r\n"),
       "\nVia: 1.1 p ((hidden))\n"},
      {"upper-cased copy", reply("Server: DGVZDGVYONNLY3JLDA==\r\n"), "\nServer: (hidden)\n"},
      {"token in pieces of three", reply("Server: dGV zdG VyO nNl Y3J ldA ==\r\n"),
       "\nServer: (hidden) ==\n"},
      {"token in pieces of one and two", reply("Server: d-G-V-z dG Vy On Nl Y3 Jl dA\r\n"),
       "\nServer: (hidden)\n"},
      {"token in pieces over several lines",
       reply("Via: dGV\r\nServer: zdG\r\nContent-Type: VyO/nNl\r\n"),
       "\nVia: (hidden)\nServer: (hidden)\nContent-Type: (hidden)\n"},
      {"password alone", reply("Server: SeCrEt\r\n"), "\nServer: (hidden)\n"},
      {"user and password apart", reply("Via: user=Tester, password=secret\r\n"),
       "\nVia: user=(hidden), password=(hidden)\n"},
      {"password in the status line", Script("HTTP/1.1 407 secret\r\n\r\n"),
       "HTTP proxy response:\nHTTP/1.1 407 (hidden)"},
      {"unpadded copy in the body",
       Script(refused + "\r\nContent-Type: text/plain\r\n\r\nBasic dGVzdGVyOnNlY3JldA\n"),
       refused + "\nContent-Type: text/plain"},
      {"percent-encoded copy in the body",
       Script(refused + "\r\nContent-Type: text/plain\r\n\r\n?auth=dGVzdGVyOnNlY3JldA%3D%3D\n"),
       refused + "\nContent-Type: text/plain"},
      // A shown header that quotes a credential header shows none of its value, ours or not.
      {"credential header quoted in a shown header",
       reply("Server: <li>Proxy-Authorization: Basic b3RoZXI6cGFzcw==</li>\r\n"
             "Via: <b>authorization :</b> Bearer abc\r\n"),
       "\nServer: <li>Proxy-Authorization: (hidden)\nVia: <b>authorization :(hidden)\n"},
  };
  vlkc_set_log_to_console(1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::PeerHandshake h(c.script);
    testing::internal::CaptureStdout();
    Connect(h, h.peer.Port(), "h", "443", "tester", "secret");
    const std::string console = testing::internal::GetCapturedStdout();
    const std::string file = Log::Text() + "\n";
    EXPECT_NE(file.find("HTTP proxy response:"), std::string::npos) << file;
    for (const std::string* where : {&file, &console}) {
      EXPECT_EQ(FragmentShown(*where, encoded), "") << *where;
      EXPECT_EQ(Lower(*where).find("secret"), std::string::npos) << *where;
      EXPECT_EQ(Lower(*where).find("tester"), std::string::npos) << *where;
      EXPECT_NE(where->find(Escaped(c.shown)), std::string::npos) << *where;
    }
  }
  vlkc_set_log_to_console(0);
}

// An error page that lists the request's header lines, sent in one write: the first read of the
// reply takes 512 bytes and so ends ten characters into the token the page repeats. The log shows
// the status line and the allowed header lines, and not a byte of the page.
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
  EXPECT_EQ(ec, update::proxy::http::error::Code::auth_failed);
  const std::string file = Log::Text();
  for (const std::string* where : {&file, &console}) {
    EXPECT_NE(where->find(Escaped("HTTP proxy response:\nHTTP/1.1 407 Proxy Authentication "
                                  "Required\nProxy-Authenticate: Basic\nContent-Type: "
                                  "text/html\n")),
              std::string::npos)
        << *where;
    EXPECT_EQ(FragmentShown(*where, encoded), "") << *where;
    EXPECT_EQ(where->find("<li>"), std::string::npos) << *where;
  }
}

// Which lines of a reply are shown, and how much of each.
TEST(HttpProxy, ShownHeaderLines) {
  using update::proxy::ShownHeader;
  const update::proxy::Secrets none("", "");
  const std::string long_value(100, 'v');
  std::string many = "HTTP/1.1 200 OK\r\n";
  for (int i = 0; i < 20; ++i) many += "Via: " + std::to_string(i) + "\r\n";
  std::string eight = "HTTP/1.1 200 OK";
  for (int i = 0; i < 8; ++i) eight += "\nVia: " + std::to_string(i);
  struct Case {
    std::string reply;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"HTTP/1.1 200 OK\r\nVia: 1.1 p\r\n\r\n", "HTTP/1.1 200 OK\nVia: 1.1 p"},
      // Only the allowed names, in any case, under their own spelling; values trimmed.
      {"HTTP/1.1 407 No\r\nDate: Mon\r\ncontent-LENGTH:  12 \r\nSet-Cookie: a=b\r\n"
       "CONTENT-TYPE: text/html\r\nX-Server: x\r\nServer: squid/5.7\r\nConnection: close\r\n"
       "Authorization: Basic abc\r\nVia: 1.1 p (squid)\r\n\r\n",
       "HTTP/1.1 407 No\nContent-Length: 12\nContent-Type: text/html\nServer: squid/5.7\n"
       "Via: 1.1 p (squid)"},
      // White space before the colon makes a line no field, as the program reads it.
      {"HTTP/1.1 407 No\r\nContent-Length : 12\r\nServer : a\r\nVia: b\r\n\r\n",
       "HTTP/1.1 407 No\nVia: b"},
      // Of a challenge, its scheme alone.
      {"HTTP/1.1 407 No\r\nProxy-Authenticate: Basic realm=\"tester's proxy\"\r\n"
       "Proxy-Authenticate: Negotiate\r\nProxy-Authenticate: Digest,realm=\"p\"\r\n\r\n",
       "HTTP/1.1 407 No\nProxy-Authenticate: Basic\nProxy-Authenticate: Negotiate\n"
       "Proxy-Authenticate: Digest"},
      // A continuation line is joined on its field, as the program reads it; lines without a
      // colon and the body are never shown.
      {"HTTP/1.1 200 OK\r\nServer: a\r\n  folded\r\nno colon\r\n\r\nVia: body\r\n\r\n",
       "HTTP/1.1 200 OK\nServer: a folded"},
      // A line ends at CRLF or LF; a lone CR is a space within its line.
      {"HTTP/1.1 200 OK\rVia: a\nServer: b\r\n\r\n", "HTTP/1.1 200 OK Via: a\nServer: b"},
      // Values and the status line are cut.
      {"HTTP/1.1 200 " + long_value + "\r\nServer: " + long_value + "\r\n\r\n",
       "HTTP/1.1 200 " + long_value.substr(0, 64 - 13) + "\nServer: " + long_value.substr(0, 64)},
      // At most eight header lines.
      {many + "\r\n", eight},
      {"\r\nVia: a\r\n\r\n", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ShownHeader(c.reply, none), c.shown) << c.reply;
}

// What ShownHeader shows of one header line that follows the status line "HTTP/1.1 200 OK".
std::string ShownLine(const std::string& line, const update::proxy::Secrets& secrets) {
  const std::string status = "HTTP/1.1 200 OK\n";
  const std::string shown =
      update::proxy::ShownHeader("HTTP/1.1 200 OK\r\n" + line + "\r\n\r\n", secrets);
  if (shown.compare(0, status.size(), status) != 0) return "(status line lost) " + shown;
  return shown.substr(status.size());
}

// What a shown line hides of the configured credential: any copy of the token (and any run of
// four or more of its letters and digits, whatever stands between them), of the user name and
// password joined, of the password and of the user name, in any letter case, as they stand or
// percent-encoded.
TEST(HttpProxy, ShownHeaderHidesTheCredential) {
  const update::proxy::Secrets sent("tester", "secret");  // dGVzdGVyOnNlY3JldA==
  struct Case {
    std::string value;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"dGVzdGVyOnNlY3JldA==", "(hidden)"},
      {"dGVzdGVyOnNlY3JldA", "(hidden)"},
      {"DGVZDGVYONNLY3JLDA==", "(hidden)"},
      {"dGVzdGVyOnNlY3JldA%3d%3D;", "(hidden);"},
      {"%64%47%56%7a%64%47%56%79", "(hidden)"},
      {"%64GVzdGVy", "(hidden)"},
      // Two fragments apart, a fragment that ends in the padding, and three characters, which
      // stay.
      {"a=dGVz&b=Y3JldA==", "a=(hidden)&b=(hidden)"},
      {"x A==", "x A=="},
      {"x dA==", "x (hidden)"},
      {"dGV xyz", "dGV xyz"},
      {"dGV.zdG", "(hidden)"},
      {"tester%3Asecret", "(hidden)"},
      {"TESTER", "(hidden)"},
      {"a tester b Secret", "a (hidden) b (hidden)"},
      // Escapes that are not escapes, and a token character behind a percent sign.
      {"100% %zz %4", "100% %zz %4"},
      {"%dGVz", "%(hidden)"},
      // The value of a credential header quoted in a shown line goes to the line's end.
      {"<li>Proxy-Authorization: Basic b3RoZXI6cGFzcw==</li>", "<li>Proxy-Authorization: (hidden)"},
      {"Set-Cookie\t: a=b", "Set-Cookie\t: (hidden)"},
      {"Mon, 01 Jan 2024 10:00:00 GMT", "Mon, 01 Jan 2024 10:00:00 GMT"},
      // A header ends where it ends: the start of the password at the end of it is no copy.
      {"x-secr", "x-secr"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ShownLine("Server: " + c.value, sent), "Server: " + c.shown) << c.value;
  }
  // A copy across the cut is hidden, and the mark is never cut.
  const std::string filler(60, 'f');
  EXPECT_EQ(ShownLine("Via: " + filler + "secret", sent), "Via: " + filler + "(hidden)");
  EXPECT_EQ(ShownLine("Via: " + filler + "%73%65%63%72%65%74", sent),
            "Via: " + filler + "(hidden)");
}

// A secret of one to three characters is hidden where it stands as a word of its own, not inside
// other words, where it would turn up by chance in almost any header.
TEST(HttpProxy, ShownHeaderShortSecrets) {
  const update::proxy::Secrets sent("u", "1a");
  struct Case {
    std::string line;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"Via: 1A", "Via: (hidden)"},
      {"Via: user=u; pass=1a,x", "Via: user=(hidden); pass=(hidden),x"},
      {"Via: \"1a\" (u)", "Via: \"(hidden)\" ((hidden))"},
      {"Via: %31%61", "Via: (hidden)"},
      {"Server: Apache/1.1a unix-u", "Server: Apache/1.1a unix-u"},
      {"Via: 1ab u2", "Via: 1ab u2"},
  };
  for (const auto& c : cases) EXPECT_EQ(ShownLine(c.line, sent), c.shown) << c.line;
  // The status line keeps its version and code whatever the secret.
  EXPECT_EQ(update::proxy::ShownHeader("HTTP/1.1 200 OK\r\n\r\n", update::proxy::Secrets("", "1")),
            "HTTP/1.1 200 OK");
}

// The copies of the password that a proxy can make beyond those above: cut in two across header
// lines, in Base64 alone, percent-encoded twice, as character references, form-encoded with '+'
// for the space, and upper-cased with letters outside ASCII (where "ß" becomes "SS").
const char kWidePassword[] = "Gr\xc3\xbc\xc3\x9f" "e aus K\xc3\xb6ln";  // Grüße aus Köln

TEST(HttpProxy, ShownHeaderHidesWhatAProxyMakesOfThePassword) {
  const update::proxy::Secrets sent("tester", kWidePassword);
  struct Case {
    std::string lines;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"Server: Gr\xc3\xbc\xc3\x9f" "e a\r\nVia: us K\xc3\xb6ln",
       "Server: (hidden)\nVia: (hidden)"},
      {"Server: Gr\xc3\xbc\r\nX-Other: x\r\nVia: \xc3\x9f" "e aus K\xc3\xb6ln",
       "Server: (hidden)\nVia: (hidden)"},
      {"Server: Gr\xc3\xbc\xc3\x9f" "e\r\nVia: aus K\xc3\xb6ln", "Server: (hidden)\nVia: (hidden)"},
      {"Server: R3LDvMOfZSBhdXMgS8O2bG4=", "Server: (hidden)"},
      {"Server: (R3LDvMOfZSBhdXMgS8O2bG4)", "Server: ((hidden))"},
      {"Server: %2547%2572%25C3%25BC%25C3%259F%2565%2520%2561%2575%2573%2520"
       "%254B%25C3%25B6%256C%256E",
       "Server: (hidden)"},
      {"Server: &#71;&#114;&#252;&#223;&#101;&#32;&#97;&#117;&#115;&#32;&#75;&#246;&#108;&#110;",
       "Server: (hidden)"},
      {"Server: &#x47;&#x72;&#xfc;&#xdf;&#x65;&#x20;&#x61;&#x75;&#x73;&#x20;&#x4B;&#xf6;"
       "&#x6c;&#x6e;",
       "Server: (hidden)"},
      {"Server: x=Gr%C3%BC%C3%9Fe+aus+K%C3%B6ln;", "Server: x=(hidden);"},
      {"Server: GR\xc3\x9cSSE AUS K\xc3\x96LN", "Server: (hidden)"},
      // Text that only shares letters with it stays.
      {"Server: K\xc3\xb6ln\r\nVia: aus", "Server: K\xc3\xb6ln\nVia: aus"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ShownLine(c.lines, sent), c.shown) << c.lines;
  }
}

// The text of a reply's body passes the same filter as its header, across its line ends, and
// is cut after as many characters as asked for.
TEST(HttpProxy, ShownTextHidesTheCredential) {
  const update::proxy::Secrets sent("tester", "s3cret-Pass");  // dGVzdGVyOnMzY3JldC1QYXNz
  struct Case {
    std::string text;
    std::size_t limit;
    std::string shown;
    bool cut;
  };
  const std::vector<Case> cases = {
      {"<p>Proxy-Authorization: Basic dGVzdGVyOnMzY3JldC1QYXNz</p>\r\n<p>x</p>", 64,
       "<p>Proxy-Authorization: (hidden)\r\n<p>x</p>", false},
      {"your password: s3cr\r\net-PASS.", 64, "your password: (hidden).", false},
      {"you: s3cret\nX-Rest: -Pass!", 64, "you: (hidden)!", false},
      {std::string(60, '.') + "%73%33%63%72%65%74%2d%50%61%73%73 and more", 64,
       std::string(60, '.') + "(hidden)", true},
      // The text is the start of a longer one: a copy's start at its end is hidden.
      {"it ends in S3CRet", 64, "it ends in (hidden)", false},
      {"it ends in s3c", 64, "it ends in s3c", false},
      {"plain text", 5, "plain", true},
      {"plain text", 10, "plain text", false},
  };
  for (const auto& c : cases) {
    bool cut = !c.cut;
    EXPECT_EQ(update::proxy::ShownText(c.text, c.limit, sent, cut), c.shown) << c.text;
    EXPECT_EQ(cut, c.cut) << c.text;
  }
}

// The names of the schemes stay where a secret only shares a part with them: a password that
// begins with one ("Ntlm-"), one whose Base64 begins "NTlm", the start of a copy that ends the
// text. A whole copy of a secret is hidden even where it is a scheme's name, and a part that
// reaches past the name is hidden whole.
TEST(HttpProxy, SchemeNamesStayWhereASecretSharesAPart) {
  struct Case {
    const char* password;
    std::string text;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"Ntlm-Passw0rd", "Negotiate, NTLM", "Negotiate, NTLM"},
      {"ntlm-passw0rd", "Negotiate, ntlm", "Negotiate, ntlm"},
      {"Negotiate-4711", "NTLM, Negotiate", "NTLM, Negotiate"},
      {"Basic-Passw0rd", "Digest, Basic", "Digest, Basic"},
      {"Digest-Passw0rd", "Basic, Digest", "Basic, Digest"},
      {"59f-Passw0rd", "Negotiate, NTLM", "Negotiate, NTLM"},  // NTlmLVBhc3N3MHJk
      // Whole copies, and more than the name.
      {"NTLM", "Negotiate, NTLM", "Negotiate, (hidden)"},
      {"Ntlm-Passw0rd", "Negotiate, NTLM-Pa", "Negotiate, (hidden)"},
      {"Ntlm-Passw0rd", "Negotiate, NTLMNTLM-Pa", "Negotiate, NTLM(hidden)"},
      {"59f-Passw0rd", "Negotiate, NTlmLV", "Negotiate, (hidden)"},
      {"Ntlm-Passw0rd", "Negotiate, Ntlm-Passw0rd", "Negotiate, (hidden)"},
  };
  for (const auto& c : cases) {
    const update::proxy::Secrets secrets("CORP\\alice", c.password);
    bool cut = true;
    EXPECT_EQ(update::proxy::ShownText(c.text, 256, secrets, cut), c.shown)
        << c.password << " in " << c.text;
    EXPECT_FALSE(cut);
  }
  // In a logged reply header too.
  const update::proxy::Secrets secrets("CORP\\alice", "59f-Passw0rd");
  EXPECT_EQ(ShownLine("Proxy-Authenticate: NTLM", secrets), "Proxy-Authenticate: NTLM");
}

TEST(HttpProxy, ReplyHeader) {
  struct Case {
    std::string reply;
    std::string header;
  };
  const std::vector<Case> cases = {
      {"HTTP/1.1 200 OK\r\nVia: p\r\n\r\nserver bytes", "HTTP/1.1 200 OK\r\nVia: p\r\n\r\n"},
      {"HTTP/1.1 200 OK\r\n\r\n", "HTTP/1.1 200 OK\r\n\r\n"},
      // A lone LF ends a line as well, and so does an empty first line; a lone CR ends none.
      {"HTTP/1.1 407 x\n\nbody\r\n\r\n", "HTTP/1.1 407 x\n\n"},
      {"HTTP/1.1 407 x\r\n\nbody\r\n\r\n", "HTTP/1.1 407 x\r\n\n"},
      {"HTTP/1.1 407 x\rA: b\r\rbody\r\n\r\n", "HTTP/1.1 407 x\rA: b\r\rbody\r\n\r\n"},
      {"HTTP/1.1 407 x\r\nA: b\r\r\nbody\r\n\r\n", "HTTP/1.1 407 x\r\nA: b\r\r\nbody\r\n\r\n"},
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
  test_support::ExpectCategory(update::proxy::http::error::http_category, "http",
                               {"ok", "HTTP bad status", "HTTP proxy authentication failed"}, {3});
}

}  // namespace
