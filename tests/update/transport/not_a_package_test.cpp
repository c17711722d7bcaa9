// A reply that is no update package (a captive portal's page, a proxy's error, a server of
// something else) fails the read as before and is named as such, with how it begins
// and cut short; a reply that is a package, whatever its status, is not.
#include <asio/ssl.hpp>
#include <asio/write.hpp>
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "error.h"
#include "kzo/error.h"
#include "named_no_package.h"
#include "support/transport.h"
#include "transport/legacy_downloader.h"
#include "transport/tls_downloader.h"

namespace {

using transport_test::ExpectNamedAs;
using transport_test::NamedNoPackage;
using test_support::LogText;
using test_support::RawPeer;

const std::string kPki = "/tmp/not-a-package-pki";

const std::string kPage =
    "<!DOCTYPE html>\n<html><head><title>Sign in to the guest network</title></head>"
    "<body>Please accept the terms</body></html>";

struct Case {
  const char* name;
  std::string reply;  // sent whole, then the peer's side of the connection ends
  std::error_code error;
  std::string line;  // empty: no line
};

// The page's first 64 bytes as the line shows them: no more of it is read.
std::string PageStart() {
  return "\"<!DOCTYPE html>\n<html><head><title>Sign in to the guest network<\"";
}

TEST(NotAPackage, PlainHTTPRepliesAreNamed) {
  const std::string package = test_support::PackageHeader(1, 10) + std::string(10, 'p');
  const std::string length = "Content-Length: " + std::to_string(kPage.size()) + "\r\n\r\n";
  const std::error_code bad_header = update::kzo::error::Code::bad_package_header;
  const std::error_code empty = update::error::Code::empty_response;
  const Case cases[] = {
      {"a captive portal's redirect",
       "HTTP/1.1 302 Found\r\nLocation: http://portal.test/\r\n" + length + kPage, bad_header,
       "The reply is not an update package (HTTP status 302); it begins " + PageStart()},
      {"a page with the expected status", "HTTP/1.1 200 OK\r\n" + length + kPage, bad_header,
       "The reply is not an update package; it begins " + PageStart()},
      {"a chunked page: no Content-Length",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1c\r\n<html>captive\x01</html>\r\n0\r\n\r\n",
       empty,
       "The reply is not an update package (no Content-Length); it begins "
       "\"1c\r\n<html>captive\x01</html>\r\n0\r\n\r\n\""},
      {"a proxy's refusal without a body",
       "HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n", empty,
       "The reply is not an update package (HTTP status 407, Content-Length 0)"},
      {"a proxy's refusal without a body or a length",
       "HTTP/1.1 407 Proxy Authentication Required\r\nConnection: close\r\n\r\n", empty,
       "The reply is not an update package (HTTP status 407, no Content-Length)"},
      {"a short error page, then the end", "HTTP/1.1 404 Not Found\r\nContent-Length: 10\r\n\r\nNot found\n",
       asio::error::eof, "The reply is not an update package (HTTP status 404); it begins \"Not found\n\""},
      // (503 and 429 ask the client to wait instead: exchange_zrv_wait_test.)
      {"an error status and nothing after the header",
       "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 20\r\n\r\n", asio::error::eof,
       "The reply is not an update package (HTTP status 502)"},
      {"no HTTP at all", "SSH-2.0-OpenSSH_9.2\r\n\r\n", empty,
       "The reply is not an update package (no HTTP status, no Content-Length)"},
      // Not named: the reply may be a package cut short.
      {"the expected status and nothing after the header",
       "HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\n", asio::error::eof, ""},
      {"a package under another status", "HTTP/1.1 500 Oops\r\nContent-Length: 74\r\n\r\n" + package,
       {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::ClearLog();
    RawPeer peer([&c](asio::ip::tcp::socket& s) {
      test_support::ReadHTTPRequest(s);
      asio::write(s, asio::buffer(c.reply));
      s.shutdown(asio::ip::tcp::socket::shutdown_send);
      char buf[256];
      std::error_code ec;
      while (!ec) s.read_some(asio::buffer(buf), ec);
    });
    update::LegacyDownloader d(5);
    const auto x = test_support::RunExchange(d, "127.0.0.1", peer.port(), "request");
    ASSERT_FALSE(x.write) << x.write.message();
    EXPECT_EQ(x.read, c.error) << x.read.message();
    ExpectNamedAs(c.line);
  }
}

TEST(NotAPackage, TLSRepliesAreNamed) {
  ASSERT_TRUE(test_support::MakeTestPki(kPki));
  const Case cases[] = {
      {"an HTTP answer to a TLS request",
       "HTTP/1.1 400 Bad Request\r\nContent-Type: text/html\r\n\r\n<html>Bad Request</html>",
       update::kzo::error::Code::bad_package_header,
       "The reply is not an update package (HTTP status 400); it begins "
       "\"HTTP/1.1 400 Bad Request\r\nContent-Type: text/html\r\n\r\n<html>Bad R\""},
      // Shorter than a package header: known as HTTP all the same.
      {"a short answer, then the end", "HTTP/1.0 400\r\n\r\n",
       update::kzo::error::Code::bad_package_header,
       "The reply is not an update package (HTTP status 400); it begins \"HTTP/1.0 400\r\n\r\n\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::ClearLog();
    RawPeer peer([&c](asio::ip::tcp::socket& s) {
      test_support::ServeTLS(s, kPki, [&c](asio::ssl::stream<asio::ip::tcp::socket&>& tls) {
        std::error_code ec;
        asio::write(tls, asio::buffer(c.reply), ec);
        if (!ec) tls.shutdown(ec);
      });
    });
    update::TLSDownloader d(5);
    const auto x = test_support::RunExchange(d, "127.0.0.1", peer.port(),
                                               test_support::PackageHeader(0, 0));
    ASSERT_FALSE(x.connect) << x.connect.message() << "\n" << LogText();
    ASSERT_FALSE(x.write) << x.write.message();
    EXPECT_EQ(x.read, c.error) << x.read.message();
    EXPECT_EQ(NamedNoPackage(), std::vector<std::string>{c.line}) << LogText();
  }
}

// With a proxy credential configured, whatever answers may repeat it (an intercepting proxy
// answers for the server): the excerpt passes the same filter as a reply header, over plain
// HTTP and over TLS.
TEST(NotAPackage, TheExcerptHidesTheCredential) {
  ASSERT_TRUE(test_support::MakeTestPki(kPki));
  // The page's first 64 bytes, which is all the transports keep of it, end in the first
  // characters of the password.
  const std::string page =
      "Password: S3CRET-\npass; Proxy-Authorization: Basic dGVzdGVy\ns3cret-Pass is wrong";
  const std::string shown =
      "The reply is not an update package; it begins \"Password: (hidden); "
      "Proxy-Authorization: (hidden)\n(hidden)\"";
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS" : "plain HTTP");
    test_support::ClearLog();
    const std::string reply =
        tls ? page : "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(page.size()) +
                         "\r\n\r\n" + page;
    RawPeer peer([&reply, tls](asio::ip::tcp::socket& s) {
      if (tls) {
        test_support::ServeTLS(s, kPki, [&reply](asio::ssl::stream<asio::ip::tcp::socket&>& t) {
          std::error_code ec;
          asio::write(t, asio::buffer(reply), ec);
          if (!ec) t.shutdown(ec);
        });
        return;
      }
      test_support::ReadHTTPRequest(s);
      asio::write(s, asio::buffer(reply));
      s.shutdown(asio::ip::tcp::socket::shutdown_send);
      char buf[256];
      std::error_code ec;
      while (!ec) s.read_some(asio::buffer(buf), ec);
    });
    update::Attributes::Proxy credential;  // the type is none: the connection goes straight
    credential.username = "tester";
    credential.password = update::Secret("s3cret-Pass");
    update::LegacyDownloader plain(5);
    update::TLSDownloader secure(5);
    update::Downloader& d = tls ? static_cast<update::Downloader&>(secure) : plain;
    d.SetProxy(credential);
    const auto x = test_support::RunExchange(d, "127.0.0.1", peer.port(),
                                               test_support::PackageHeader(0, 0));
    ASSERT_FALSE(x.connect) << x.connect.message() << "\n" << LogText();
    EXPECT_EQ(x.read, update::kzo::error::Code::bad_package_header) << x.read.message();
    EXPECT_EQ(NamedNoPackage(), std::vector<std::string>{shown}) << LogText();
    std::string lower = LogText();
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const char* part : {"dgvz", "s3cr"}) {
      EXPECT_EQ(lower.find(part), std::string::npos) << part << " in " << LogText();
    }
  }
}

}  // namespace
