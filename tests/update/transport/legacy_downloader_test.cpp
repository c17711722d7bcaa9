// The plain-HTTP transport against scripted raw-socket peers and the distribution-server peer.
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <gtest/gtest.h>
#include <openssl/provider.h>

#include <poll.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "error.h"
#include "kzo/error.h"
#include "kzo/package.h"
#include "named_no_package.h"
#include "support/transport.h"
#include "transport/legacy_downloader.h"

namespace {

using transport_test::ExpectNamedAs;
using transport_test::NamedNoPackage;
using test_support::LogText;
using test_support::PackageHeader;
using test_support::RawPeer;

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Waits until the client closes its end.
void DrainUntilClosed(asio::ip::tcp::socket& socket) {
  char buf[4096];
  std::error_code ec;
  while (!ec) socket.read_some(asio::buffer(buf), ec);
}

// A peer that reads one request and answers with `reply`, then waits for the close.
RawPeer::Script Answer(std::string reply, std::string* request = nullptr) {
  return [reply, request](asio::ip::tcp::socket& s) {
    std::string got = test_support::ReadHTTPRequest(s);
    if (request) *request = got;
    asio::write(s, asio::buffer(reply));
    DrainUntilClosed(s);
  };
}

std::string Package(std::size_t body_size) {
  return PackageHeader(1, static_cast<std::uint32_t>(body_size)) + std::string(body_size, 'p');
}

using test_support::Exchange;

// The steps and the read's header, stall and window limits all of `limit` seconds.
Exchange RunExchange(const std::string& port, const std::string& body = "request", std::int64_t limit = 5,
             const std::string& host = "127.0.0.1") {
  update::LegacyDownloader d(limit);
  d.SetReadLimits(test_support::ReadLimitsOf(std::chrono::seconds(limit)));
  return test_support::RunExchange(d, host, port, body);
}

TEST(LegacyDownloader, SendsTheExactRequestBytes) {
  std::string request;
  const std::string package = Package(100);
  RawPeer peer(Answer("HTTP/1.1 200 OK\r\nContent-Length: 164\r\n\r\n" + package, &request));
  const std::string body(1234, 'b');
  Exchange x = RunExchange(peer.port(), body, 5, "localhost");
  ASSERT_FALSE(x.connect) << x.connect.message();
  ASSERT_FALSE(x.write) << x.write.message();
  ASSERT_FALSE(x.read) << x.read.message();
  EXPECT_EQ(request,
            "POST /zrvupdate HTTP/1.1\r\n"
            "User-Agent: Mozilla/4.0 (compatible; VLK 7.0.4.0796157; Windows NT 5.1)\r\n"
            "Host: localhost\r\n"
            "Cache-Control: no-cache\r\n"
            "Content-Length: 1234\r\n"
            "\r\n" +
                body);
  EXPECT_EQ(x.out, package);
}

struct ReplyCase {
  const char* name;
  std::string reply;
  std::error_code error;
  std::size_t out_size;  // of the package handed on: nothing before its header checks
  std::string named;     // the line that names the reply no package; empty: none
};

TEST(LegacyDownloader, ReplyRules) {
  const std::string pkg = Package(1000);
  const std::error_code empty = update::error::Code::empty_response;
  const std::error_code bad_header = update::kzo::error::Code::bad_package_header;
  const std::error_code too_big(EMSGSIZE, std::system_category());
  // The package header's start up to its first NUL: all of the excerpt that the line shows.
  const std::string begins = "; it begins \"ZQKV\"...";
  const std::string no_length = "The reply is not an update package (no Content-Length)" + begins;
  // A Content-Length there, read as 0, is a length all the same: the line says so.
  const std::string zero_length = "The reply is not an update package (Content-Length 0)" + begins;
  const ReplyCase cases[] = {
      {"status 500 is not examined", "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 1064\r\n\r\n" + pkg, {}, 1064, ""},
      {"mixed case name, spaces before the number", "HTTP/1.1 200 OK\r\ncOnTeNt-LeNgTh:      1064\r\n\r\n" + pkg, {}, 1064, ""},
      {"space before the colon", "HTTP/1.1 200 OK\r\nContent-Length : 1064\r\n\r\n" + pkg, empty, 0, no_length},
      {"a length of 0", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n" + pkg, empty, 0, zero_length},
      {"first line decides", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nContent-Length: 1064\r\n\r\n" + pkg, empty, 0, zero_length},
      {"only at a line start", "HTTP/1.1 200 OK\r\nX-Content-Length: 1064\r\n\r\n" + pkg, empty, 0, no_length},
      {"no Content-Length", "HTTP/1.1 200 OK\r\nServer: x\r\n\r\n" + pkg, empty, 0, no_length},
      {"no digit reads as 0", "HTTP/1.1 200 OK\r\nContent-Length: none\r\n\r\n" + pkg, empty, 0, zero_length},
      // Where the header ends, and which lines it has, is the one rule that the log shows too.
      {"a lone LF ends a line", "HTTP/1.1 200 OK\nContent-Length: 1064\n\n" + pkg, {}, 1064, ""},
      {"the first empty line ends the header", "HTTP/1.1 200 OK\n\nContent-Length: 1064\r\n\r\n" + pkg, empty, 0, "The reply is not an update package (no Content-Length); it begins \"Content-Length: 1064\r\n\r\nZQKV\"..."},
      {"a lone CR ends no line", "HTTP/1.1 200 OK\r\nServer: x\rContent-Length: 1064\r\n\r\n" + pkg, empty, 0, no_length},
      {"a continuation goes on its field", "HTTP/1.1 200 OK\r\nContent-Length:\r\n 1064\r\n\r\n" + pkg, {}, 1064, ""},
      {"bad package checksum", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n" + PackageHeader(1, 1000, false) + std::string(1000, 'p'), bad_header, 0, "The reply is not an update package" + begins},
      // A package, though one too long to take: refused, not named.
      {"announced length beyond the cap", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n" + PackageHeader(1, update::kMaxPackageLength + 1) + "pp", too_big, 0, ""},
      {"no body after the header", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", asio::error::eof, 0, ""},
      {"body cut short", "HTTP/1.1 200 OK\r\nContent-Length: 1064\r\n\r\n" + pkg.substr(0, 500), asio::error::eof, 500, ""},
      {"extra bytes after the package are not read", "HTTP/1.1 200 OK\r\nContent-Length: 1064\r\n\r\n" + pkg + "EXTRA", {}, 1064, ""},
  };
  for (const ReplyCase& c : cases) {
    SCOPED_TRACE(c.name);
    RawPeer peer([&c](asio::ip::tcp::socket& s) {
      test_support::ReadHTTPRequest(s);
      asio::write(s, asio::buffer(c.reply));
      s.shutdown(asio::ip::tcp::socket::shutdown_send);
      DrainUntilClosed(s);
    });
    test_support::ClearLog();
    Exchange x = RunExchange(peer.port());
    ASSERT_FALSE(x.connect) << x.connect.message();
    ASSERT_FALSE(x.write) << x.write.message();
    EXPECT_EQ(x.read, c.error) << x.read.message();
    EXPECT_EQ(x.out.size(), c.out_size);
    if (!c.error) {
      EXPECT_EQ(x.out, pkg);
    }
    ExpectNamedAs(c.named);
  }
}

// The package is framed by its own header: a Content-Length other than 0 only says that a body
// follows, and whether it is shorter or longer than the package, the package is read whole and
// nothing past it, with no line of refusal.
TEST(LegacyDownloader, ContentLengthDoesNotSizeTheRead) {
  const std::string pkg = Package(1000);
  struct Case {
    const char* name;
    std::string length;
  };
  const Case cases[] = {
      {"shorter", "5"},           {"one byte short", "1063"}, {"one byte more", "1065"},
      {"longer", "2000000"},      {"the package's", "1064"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The peer sends the whole body it announced, so that nothing but the lengths can differ.
    std::string body = pkg;
    body.resize(std::stoul(c.length) > pkg.size() ? std::stoul(c.length) : pkg.size(), 'x');
    RawPeer peer([&c, &body](asio::ip::tcp::socket& s) {
      test_support::ReadHTTPRequest(s);
      std::error_code ec;
      asio::write(s, asio::buffer("HTTP/1.1 200 OK\r\nContent-Length: " + c.length + "\r\n\r\n" + body), ec);
      s.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
      DrainUntilClosed(s);
    });
    test_support::ClearLog();
    Exchange x = RunExchange(peer.port());
    ASSERT_FALSE(x.write) << x.write.message();
    EXPECT_FALSE(x.read) << x.read.message();
    EXPECT_EQ(x.out, pkg);
    EXPECT_FALSE(test_support::Logged(3, "legacy_downloader", "Content-Length")) << LogText();
    ExpectNamedAs("");
  }
}

// What the log shows of a reply header is what the read went by. A lone CR ends no line, so
// the Retry-After after one is part of the Server line: not a request of its own, and not
// shown as one; the same line with its CRLF is both.
TEST(LegacyDownloader, LoggedHeaderIsTheHeaderRead) {
  struct Case {
    const char* name;
    std::string reply;
    std::string shown;                       // the "HTTP response:" line's text
    std::optional<std::string> retry_after;  // what the wait request holds
  };
  const Case cases[] = {
      {"lone CR", "HTTP/1.1 503 Busy\r\nServer: x\rRetry-After: 120\r\n\r\n",
       "HTTP response:\nHTTP/1.1 503 Busy\nServer: x Retry-After: 120", std::nullopt},
      {"CRLF", "HTTP/1.1 503 Busy\r\nServer: x\r\nRetry-After: 120\r\n\r\n",
       "HTTP response:\nHTTP/1.1 503 Busy\nServer: x\nRetry-After: 120", "120"},
      {"LF", "HTTP/1.1 503 Busy\nServer: x\nRetry-After: 120\n\n",
       "HTTP response:\nHTTP/1.1 503 Busy\nServer: x\nRetry-After: 120", "120"},
      {"past the first empty line", "HTTP/1.1 503 Busy\nServer: x\n\nRetry-After: 120\r\n\r\n",
       "HTTP response:\nHTTP/1.1 503 Busy\nServer: x", std::nullopt},
      {"white space before the colon", "HTTP/1.1 503 Busy\r\nRetry-After : 120\r\n\r\n",
       "HTTP response:\nHTTP/1.1 503 Busy", std::nullopt},
      {"folded", "HTTP/1.1 503 Busy\r\nRetry-After:\r\n 120\r\n\r\n",
       "HTTP response:\nHTTP/1.1 503 Busy\nRetry-After: 120", "120"},
      {"lone CR in the status line", "HTTP/1.1 503\rRetry-After: 120\r\n\r\n",
       "HTTP response:\nHTTP/1.1 503 Retry-After: 120", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawPeer peer([&c](asio::ip::tcp::socket& s) {
      test_support::ReadHTTPRequest(s);
      std::error_code ec;
      asio::write(s, asio::buffer(c.reply), ec);
      s.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
      DrainUntilClosed(s);
    });
    test_support::ClearLog();
    update::LegacyDownloader d(5);
    d.SetReadLimits(test_support::ReadLimitsOf(std::chrono::seconds(5)));
    Exchange x = test_support::RunExchange(d, "127.0.0.1", peer.port(), "request");
    EXPECT_EQ(x.read, update::error::Code::asked_to_wait) << x.read.message();
    ASSERT_TRUE(d.AskedToWait().has_value());
    EXPECT_EQ(d.AskedToWait()->status, 503);
    EXPECT_EQ(d.AskedToWait()->retry_after, c.retry_after);
    EXPECT_TRUE(test_support::Logged(6, "legacy_downloader", c.shown)) << LogText();
  }
}

TEST(LegacyDownloader, HeaderThatNeverEndsIsCutAtItsCap) {
  RawPeer peer([](asio::ip::tcp::socket& s) {
    test_support::ReadHTTPRequest(s);
    std::error_code ec;
    asio::write(s, asio::buffer(std::string("HTTP/1.1 200 OK\r\n")), ec);
    const std::string line = "X-Filler: " + std::string(1000, 'a') + "\r\n";
    for (int i = 0; i < 1000 && !ec; ++i) asio::write(s, asio::buffer(line), ec);
  });
  test_support::ClearLog();
  Exchange x = RunExchange(peer.port());
  EXPECT_EQ(x.read, std::error_code(EMSGSIZE, std::system_category())) << x.read.message();
  // No package header came, so nothing was handed on; with no status, nothing is named.
  EXPECT_TRUE(x.out.empty()) << x.out.size();
  EXPECT_TRUE(NamedNoPackage().empty()) << LogText();
}

// An exchange with limits of `limit` seconds whose read is cut by one of them with `error`: it
// took at least `from` and less than `below` seconds.
void ExpectReadCut(const std::string& port, std::int64_t limit, const std::error_code& error,
                   double from, double below) {
  const auto start = Clock::now();
  Exchange x = RunExchange(port, "request", limit);
  const double took = SecondsSince(start);
  EXPECT_EQ(x.read, error) << x.read.message();
  EXPECT_GE(took, from);
  EXPECT_LT(took, below);
}

TEST(LegacyDownloader, PackageHeaderThatNeverComesFailsAtTheHeaderLimit) {
  RawPeer peer([](asio::ip::tcp::socket& s) {
    test_support::ReadHTTPRequest(s);
    asio::write(s, asio::buffer(std::string("HTTP/1.1 200 OK\r\nContent-Length: 99\r\n\r\n")));
    DrainUntilClosed(s);
  });
  ExpectReadCut(peer.port(), 1, update::error::Code::reply_header_late, 0.9, 4.0);
}

TEST(LegacyDownloader, HeaderTrickledOutIsCutAtTheHeaderLimit) {
  const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 164\r\n\r\n" + Package(100);
  RawPeer peer([reply](asio::ip::tcp::socket& s) {
    test_support::ReadHTTPRequest(s);
    std::error_code ec;
    for (std::size_t i = 0; i < reply.size() && !ec; ++i) {
      asio::write(s, asio::buffer(&reply[i], 1), ec);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  // The peer keeps every byte coming well within the stall limit: the header's limit ends it.
  ExpectReadCut(peer.port(), 2, update::error::Code::reply_header_late, 1.9, 5.0);
}

TEST(LegacyDownloader, SlowButCompletePeerWithinTheLimitSucceeds) {
  const std::string package = Package(100);
  RawPeer peer([package](asio::ip::tcp::socket& s) {
    test_support::ReadHTTPRequest(s);
    asio::write(s, asio::buffer(std::string("HTTP/1.1 200 OK\r\nContent-Length: 164\r\n\r\n")));
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    asio::write(s, asio::buffer(package));
    DrainUntilClosed(s);
  });
  Exchange x = RunExchange(peer.port(), "request", 2);
  EXPECT_FALSE(x.read) << x.read.message();
  EXPECT_EQ(x.out, package);
}

TEST(LegacyDownloader, PeerThatNeverReadsFailsTheWriteAtTheLimit) {
  // Reads nothing at all: let the socket buffers fill up.
  RawPeer deaf([](asio::ip::tcp::socket& s) {
    // Reads nothing; notices only the client's close.
    pollfd p{s.native_handle(), POLLRDHUP, 0};
    ::poll(&p, 1, 20000);
  });
  update::LegacyDownloader d(1);
  std::error_code ec;
  d.Connect("127.0.0.1", deaf.port(), ec);
  ASSERT_FALSE(ec) << ec.message();
  const std::string body(64 << 20, 'b');
  const auto start = Clock::now();
  d.Write(body.data(), body.size(), ec);
  EXPECT_EQ(ec, asio::error::operation_aborted) << ec.message();
  EXPECT_LT(SecondsSince(start), 5.0);
}

// A peer that announces the largest package allowed and sends only a little of it: the read
// hands on what arrives and holds no more than its own buffer, whatever was announced or sent.
TEST(LegacyDownloader, ResidentMemoryStaysAtTheBufferWhateverArrives) {
  constexpr std::size_t kSent = 16 << 20;
  const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: " +
                            std::to_string(64 + std::uint64_t{update::kMaxPackageLength}) +
                            "\r\n\r\n" + PackageHeader(1, update::kMaxPackageLength) +
                            std::string(kSent, 'p');
  // Counts what reaches it and keeps none of it.
  class CountingSink final : public update::PackageSink {
   public:
    void Take(const char*, std::size_t size, std::error_code& ec) override {
      ec.clear();
      taken += size;
    }
    std::size_t taken = 0;
  };
  const std::size_t before = test_support::ResidentBytes();
  std::atomic<std::size_t> during{0};
  RawPeer peer([&reply, &during](asio::ip::tcp::socket& s) {
    test_support::ReadHTTPRequest(s);
    asio::write(s, asio::buffer(reply));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    during = test_support::ResidentBytes();
    s.shutdown(asio::ip::tcp::socket::shutdown_send);
    DrainUntilClosed(s);
  });
  update::LegacyDownloader d(5);
  d.SetReadLimits(test_support::ReadLimitsOf(std::chrono::seconds(5)));
  std::error_code ec;
  d.Connect("127.0.0.1", peer.port(), ec);
  ASSERT_FALSE(ec) << ec.message();
  const std::string request = "request";
  d.Write(request.data(), request.size(), ec);
  ASSERT_FALSE(ec) << ec.message();
  CountingSink sink;
  d.Read(sink, ec);
  EXPECT_EQ(ec, asio::error::eof) << ec.message();
  EXPECT_EQ(sink.taken, 64 + kSent);
  // The transport's own buffer and the reply header's room, far below what was sent.
  EXPECT_LT(during.load(), before + (8 << 20)) << "grew by " << (during - before);
}

TEST(LegacyDownloader, UnresolvableHostFailsConnect) {
  test_support::ClearLog();
  update::LegacyDownloader d(1);
  std::error_code ec;
  d.Connect("no-such-host.invalid", "80", ec);
  EXPECT_TRUE(ec);
  const std::string msg = ec.message();
  EXPECT_TRUE(test_support::Logged(3, "none", "Failed to resolve target host: " + msg)) << LogText();
  EXPECT_TRUE(test_support::Logged(3, "downloader", "Failed to connect to socket: " + msg)) << LogText();
}

// A package exchanged with the distribution-server peer, its objects in every storage flag,
// unpacked by the protocol layer; the peer decodes the request on its own.
TEST(LegacyDownloader, ExchangesPackagesWithTheDistributionServer) {
  ASSERT_TRUE(OSSL_PROVIDER_load(nullptr, "/opt/velkarin/legacy.so"));
  ASSERT_TRUE(OSSL_PROVIDER_load(nullptr, "default"));
  test_support::DistServer::Options o;
  o.config_json = R"({
    "params": [["PEER_IP", "10.1.2.3"], ["ResponseItem", "x"]],
    "objects": [
      {"type": "VVEN", "firmware": "07002000", "version": "00000000000000004107", "data": "plain", "flags": 0},
      {"type": "VVDB", "firmware": "07002000", "version": "00000000000000004000", "data": "zipped zipped zipped", "flags": 1},
      {"type": "VVDB", "firmware": "07002000", "version": "00000000000000005300", "data_size": 200000, "flags": 65536},
      {"type": "QOBI", "firmware": "00000000", "version": "00000000000000000000", "data": "both", "flags": 65537},
      {"type": "ZOVE", "firmware": "01000000", "version": "00000000000000000000", "data": "other bits", "flags": 256}
    ]})";
  test_support::DistServer server(o);

  std::error_code ec;
  const std::string bytes = test_support::CommandRequest(ec);
  ASSERT_FALSE(ec);

  update::LegacyDownloader d(10);
  const Exchange x = test_support::RunExchange(d, "127.0.0.1", server.port(), bytes);
  ASSERT_FALSE(x.connect) << x.connect.message();
  ASSERT_FALSE(x.write) << x.write.message();
  ASSERT_FALSE(x.read) << x.read.message();
  const std::string& response = x.out;

  update::kzo::Package package;
  package.Unpack(response, ec);
  ASSERT_FALSE(ec) << ec.message();
  // The signature object at the head, then what the peer was told to send.
  ASSERT_EQ(package.Objects().size(), 7u);
  EXPECT_EQ(package.Objects()[0]->ID(), "00000000VSIG00000");
  EXPECT_EQ(package.Objects()[1]->Type(), "KZOR");
  EXPECT_NE(package.Objects()[1]->Data().find("PEER_IP=10.1.2.3"), std::string::npos);
  EXPECT_EQ(package.Objects()[2]->Data(), "plain");
  EXPECT_EQ(package.Objects()[3]->Data(), "zipped zipped zipped");
  EXPECT_EQ(package.Objects()[4]->Data().size(), 200000u);
  EXPECT_EQ(package.Objects()[5]->Data(), "both");
  EXPECT_EQ(package.Objects()[6]->Data(), "other bits");

  // The peer took the request apart on its own: framing, package and parameters.
  EXPECT_EQ(server.Request(1).substr(server.Request(1).size() - bytes.size()), bytes);
  const std::string decoded = server.RequestJson(1);
  EXPECT_NE(decoded.find(R"("params": [["Protocol", "2.0"], ["Persistent", "false"]])"),
            std::string::npos)
      << decoded;
  EXPECT_NE(decoded.find("\"checksum_ok\": true"), std::string::npos) << decoded;
}

}  // namespace
