// What the TLS transport logs of the texts a server sends in its handshake, its certificates'
// subjects ("Verifying: ...") and its stapled OCSP answer ("OCSP response: ..."), when the
// server behind a real proxy (squid with Basic authentication, microsocks with user name and
// password) quotes the proxy credential in them, as an intercepting proxy that knows it can:
// the debug lines are there, in the log file and on the console, with "(hidden)" in place of the
// credential. Without a credential the texts are logged as they are. The server is
// `openssl s_server` with certificates and answers from make_quoting_pki.sh.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "credential_shown.h"
#include "handshake_runner.h"
#include "peer.h"
#include "proxy_type.h"
#include "real_proxies.h"
#include "transport/tls_downloader.h"
#include "vlkc_log.h"
#include "vlkc_shm.h"

namespace {

using test::kProxyPassword;
using test::kProxyUser;
using test::Log;

// Basic authentication's token for kProxyUser and kProxyPassword.
constexpr char kToken[] = "cHJveHl1c2VyOnByb3h5LXNlY3JldA==";

const std::string kPki = "/tmp/proxy-tls-text";

// openssl s_server on a loopback port with the certificate made for `name`, stapling its answer.
class Server {
 public:
  explicit Server(const std::string& name) {
    const std::string base = kPki + "/";
    process_ = std::make_unique<test_support::Process>(
        std::vector<std::string>{"/usr/bin/openssl", "s_server", "-quiet", "-accept",
                                 "127.0.0.1:" + std::to_string(port_), "-cert",
                                 base + "server-" + name + ".pem", "-key",
                                 base + "server-" + name + ".key", "-status_file",
                                 base + "ocsp-" + name + ".der"},
        test_support::Process::Io::kDiscardOutput);
    started_ = test_support::WaitForPort(port_);
  }
  bool started() const { return started_; }
  std::string port() const { return std::to_string(port_); }

 private:
  int port_ = test_support::FreePort();
  bool started_ = false;
  std::unique_ptr<test_support::Process> process_;
};

class TlsText : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(test::InSandbox());
    const std::string make = "'" + test_support::SourceDir() +
                             "/tests/update/proxy/make_quoting_pki.sh' " + kPki + " ";
    ASSERT_EQ(test_support::Shell("rm -rf " + kPki), 0);
    ASSERT_EQ(test_support::Shell(make + "password " + kProxyPassword), 0);
    ASSERT_EQ(test_support::Shell(make + "token " + kToken), 0);
    // The test root joins the system CA bundle, inside the sandbox only.
    ASSERT_EQ(test_support::Shell("mkdir -p /etc/ssl/certs && cat " + kPki +
                                  "/root.pem >> /etc/ssl/certs/ca-certificates.crt"),
              0);
    squid = new test::Squid;
    microsocks = new test::Microsocks;
    ASSERT_TRUE(squid->Ready());
    ASSERT_TRUE(microsocks->Ready());
  }
  static void TearDownTestSuite() {
    Stop(squid);
    Stop(microsocks);
  }
  template <typename Proxy>
  static void Stop(Proxy*& proxy) {
    if (proxy != nullptr) proxy->Stop();
    delete proxy;
    proxy = nullptr;
  }

  void SetUp() override {
    // Debug lines, whatever the shared state file said before.
    vlkc_shm_t* shm = vlkc_get_shm();
    ASSERT_NE(shm, nullptr);
    shm->log_level = VLKC_LOG_DEBUG;
  }

  static test::Squid* squid;
  static test::Microsocks* microsocks;
};
test::Squid* TlsText::squid = nullptr;
test::Microsocks* TlsText::microsocks = nullptr;

// Each text a server quotes, the password and the token, through each way to the server.
TEST_F(TlsText, QuotedCredentialIsNeverLogged) {
  struct Way {
    const char* name;
    update::proxy::Type type;
    int port;
    std::string user, password;
  };
  const std::vector<Way> ways = {
      {"squid, Basic authentication", update::proxy::Type::kHttp, squid->auth_port, kProxyUser,
       kProxyPassword},
      {"microsocks, user name and password", update::proxy::Type::kSocks5, microsocks->port, kProxyUser,
       kProxyPassword},
      {"squid, no credential", update::proxy::Type::kHttp, squid->open_port, "", ""},
      {"no proxy", update::proxy::Type::kNone, 0, "", ""},
  };
  struct Quote {
    const char* name;  // of the certificates made for it
    const char* text;
  };
  const std::vector<Quote> quotes = {{"password", kProxyPassword}, {"token", kToken}};

  vlkc_set_log_to_console(1);
  for (const Way& way : ways) {
    const bool hidden = !way.password.empty();
    for (const Quote& quote : quotes) {
      SCOPED_TRACE(std::string(way.name) + ", the " + quote.name);
      Server server(quote.name);
      ASSERT_TRUE(server.started());
      Log log;
      update::TLSDownloader transport(10);
      transport.UseOCSP(true);
      if (way.type != update::proxy::Type::kNone) {
        transport.SetProxy(test::ProxySettings(way.type, "127.0.0.1", std::to_string(way.port),
                                               way.user, way.password));
      }

      testing::internal::CaptureStdout();
      std::error_code ec;
      transport.Connect("127.0.0.1", server.port(), ec);
      const std::string console = testing::internal::GetCapturedStdout();
      const std::string file = Log::Text();
      // The stapled answer is checked as before: the filter changes what is logged, nothing
      // else.
      EXPECT_FALSE(ec) << ec.message() << "\n" << file;
      const std::string shown = hidden ? "(hidden)" : quote.text;
      const std::vector<std::string> lines = {
          "Verifying: /O=Velkarin Test/CN=Quoting Test Root",
          "Verifying: /O=" + shown + "/CN=127.0.0.1",
          "OCSP response:\\nOCSP Response Data:\\n",
          "\\n    Responder Id: CN = " + shown + "\\n",
          "Server certificate validated by OCSP",
      };
      for (const std::string* where : {&file, &console}) {
        for (const std::string& line : lines) {
          EXPECT_NE(where->find(line), std::string::npos) << line << " not in\n" << *where;
        }
        if (!hidden) continue;
        for (const std::string& secret : {std::string(kProxyPassword), std::string(kToken)}) {
          EXPECT_EQ(test::Lower(*where).find(test::Lower(secret)), std::string::npos)
              << secret << " in\n" << *where;
        }
      }
      // Not a fragment of the token either, in what the log shows of the subjects.
      if (!hidden) continue;
      for (const std::string& line : Log::Matching("Verifying: ")) {
        EXPECT_EQ(test::FragmentShown(line, kToken), "") << line;
      }
    }
  }
  vlkc_set_log_to_console(0);
}

}  // namespace
