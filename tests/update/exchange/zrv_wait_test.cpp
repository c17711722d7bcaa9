// A distribution server that asks the client to wait (HTTP 429 or 503, with Retry-After in
// seconds, as an HTTP date, or without it), over plain HTTP and over TLS, from the real peer:
// the exchange ends with "server asks to wait", keeps what the server said, reads nothing of a
// package, and the log shows the status line and Retry-After.
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "error.h"
#include "exchange/signed_response.h"
#include "exchange/zrv.h"
#include "support/exchange_test_support.h"

namespace {

using namespace test_support;

class ZRVWait : public test_support::ExchangeTest {
 protected:
  void SetUp() override { test_support::ClearLog(); }

  static std::string ClientCA() { return BinaryDir() + "/credentials/client-ca.pem"; }

  // A peer of the given transport with this configuration.
  static DistServer::Options Peer(bool tls, const std::string& config) {
    DistServer::Options o;
    o.config_json = config;
    if (!tls) return o;
    const std::string pki = "/tmp/zrv-wait-pki";
    if (access((pki + "/server.key").c_str(), R_OK) != 0) {
      EXPECT_EQ(Shell("'" + SourceDir() + "/tests/update/make_pki.sh' " + pki +
                      " '/O=Velkarin Test/CN=Legacy ZRV CA 0' >/dev/null"), 0);
      EXPECT_EQ(Shell("mkdir -p /etc/ssl/certs && cat " + pki +
                      "/root.pem >> /etc/ssl/certs/ca-certificates.crt"),
                0);
    }
    o.tls = true;
    o.cert = pki + "/server-chain.pem";
    o.key = pki + "/server.key";
    o.client_ca = ClientCA();
    return o;
  }
};

TEST_F(ZRVWait, RequestToWaitEndsTheExchangeWithWhatTheServerSaid) {
  if (access(ClientCA().c_str(), R_OK) != 0) GTEST_SKIP() << "no client CA for this build";
  struct Case {
    bool tls;
    int status;
    std::optional<std::string> retry_after;
  };
  const Case cases[] = {
      {false, 429, "3600"},
      {false, 503, "Sun, 13 Dec 2026 11:30:12 GMT"},
      {false, 429, std::nullopt},
      {true, 429, "120"},
      {true, 503, "Sunday, 13-Dec-26 10:30:12 GMT"},
      {true, 503, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tls ? "TLS " : "plain ") + std::to_string(c.status) + " " +
                 c.retry_after.value_or("(no Retry-After)"));
    ClearLog();
    std::string wait = R"({"status": )" + std::to_string(c.status);
    if (c.retry_after) wait += R"(, "retry_after": ")" + *c.retry_after + R"(")";
    wait += "}";
    DistServer dist(Peer(c.tls, R"({"ask_to_wait": )" + wait + "}"));
    update::ZRVDownload exchange(update::MakeSignedResponse);
    exchange.SetNetwork({c.tls, false});
    std::error_code ec;
    exchange.Download("127.0.0.1", dist.port(), ec);
    EXPECT_EQ(ec, update::error::Code::asked_to_wait) << ec.message() << "\n" << LogText();
    ASSERT_TRUE(exchange.AskedToWait()) << LogText();
    EXPECT_EQ(exchange.AskedToWait()->status, c.status);
    EXPECT_EQ(exchange.AskedToWait()->retry_after, c.retry_after);
    EXPECT_EQ(exchange.PlainHTTP(), !c.tls);
    EXPECT_TRUE(exchange.ResponseObjects().empty());
    // The status line and Retry-After, in the one line that shows a reply header.
    std::string shown = "HTTP response:\nHTTP/1.1 " + std::to_string(c.status) +
                        (c.status == 429 ? " Too Many Requests" : " Service Unavailable");
    if (c.retry_after) shown += "\nRetry-After: " + *c.retry_after;
    shown += "\nContent-Length: 0";
    EXPECT_TRUE(Logged(kInfo, c.tls ? "tls_downloader" : "legacy_downloader", shown))
        << LogText();
    EXPECT_TRUE(Logged(kError, "zrv", "Failed to read from remote server: server asks to wait"))
        << LogText();
  }
}

// Any other status in HTTP over TLS is no package, as before, named with its status; a later
// exchange that succeeds leaves no request to wait behind.
TEST_F(ZRVWait, OtherRepliesAreNoRequestToWait) {
  if (access(ClientCA().c_str(), R_OK) != 0) GTEST_SKIP() << "no client CA for this build";
  DistServer dist(Peer(true, R"({"ask_to_wait": {"status": 500, "count": 1}})"));
  update::ZRVDownload exchange(update::MakeSignedResponse);
  exchange.SetNetwork({true, false});
  std::error_code ec;
  exchange.Download("127.0.0.1", dist.port(), ec);
  EXPECT_TRUE(ec);
  EXPECT_NE(ec, update::error::Code::asked_to_wait);
  EXPECT_FALSE(exchange.AskedToWait());
  bool named = false;
  for (const auto& line : LoggedLines()) {
    named = named || line.message.rfind("The reply is not an update package (HTTP status 500)", 0) == 0;
  }
  EXPECT_TRUE(named) << LogText();
  exchange.Download("127.0.0.1", dist.port(), ec);
  EXPECT_FALSE(ec) << ec.message() << "\n" << LogText();
  EXPECT_FALSE(exchange.AskedToWait());
}

}  // namespace
