// The TLS transport's checks against real OpenSSL peers: `openssl s_server` for handshake-only
// cases (with -status_file for stapled OCSP answers) and the distribution-server peer for whole
// exchanges; certificates and OCSP answers made by the openssl command line (make_pki.sh).
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/ssl.hpp>
#include <asio/write.hpp>
#include <gtest/gtest.h>
#include <openssl/provider.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <thread>

#include "error.h"
#include "kzo/error.h"
#include "kzo/package.h"
#include "settings.h"
#include "support/peer.h"
#include "support/transport.h"
#include "transport/tls_downloader.h"

namespace {

using test_support::Logged;
using test_support::LogText;

// A subject whose OpenSSL name hash is 0xa15c7b4f, the legacy issuer's: found once by
// tools/find_issuer_name.c and kept here. Empty while none is known.
const std::string kLegacySubject = LEGACY_SUBJECT;

const std::string kPki = "/tmp/tls-pki";

std::string Pki(const std::string& name) { return kPki + "/" + name; }

std::string ClientCA() { return test_support::BinaryDir() + "/credentials/client-ca.pem"; }

class TLSTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    const std::string subject =
        kLegacySubject.empty() ? "/O=Velkarin Test/CN=Legacy ZRV CA 0" : kLegacySubject;
    ASSERT_EQ(test_support::Shell("'" + test_support::SourceDir() +
                                    "/tests/update/make_pki.sh' " + kPki + " '" +
                                    subject + "'"),
              0);
    // The test root joins the system CA bundle, inside the sandbox only.
    test_support::Shell("mkdir -p /etc/ssl/certs && cat " + Pki("root.pem") +
                          " >> /etc/ssl/certs/ca-certificates.crt");
    std::ofstream("/etc/hosts", std::ios::app) << "127.0.0.1 legacy.test wrong.test\n";
  }

  void SetUp() override {
    if (access(ClientCA().c_str(), R_OK) != 0) GTEST_SKIP() << "no client CA for this build";
    test_support::ClearLog();
  }
};

// openssl s_server on a loopback port (of `address`, 127.0.0.1 or ::1), requiring the client
// certificate; `extra` are further options.
class SServer {
 public:
  SServer(const std::string& cert, const std::string& key, const std::string& chain,
          const std::string& status_file, const std::string& address = "127.0.0.1",
          const std::vector<std::string>& extra = {}) {
    asio::io_context io;
    const asio::ip::address listen = asio::ip::make_address(address);
    asio::ip::tcp::acceptor probe(io, asio::ip::tcp::endpoint(listen, 0));
    port_ = std::to_string(probe.local_endpoint().port());
    probe.close();
    const std::string accept = listen.is_v6() ? "[" + address + "]" : address;
    std::vector<std::string> argv = {"/usr/bin/openssl", "s_server", "-quiet",
                                     "-accept", accept + ":" + port_,
                                     "-cert", cert, "-key", key,
                                     "-Verify", "2", "-CAfile", ClientCA()};
    if (!chain.empty()) argv.insert(argv.end(), {"-cert_chain", chain});
    if (!status_file.empty()) argv.insert(argv.end(), {"-status_file", status_file});
    argv.insert(argv.end(), extra.begin(), extra.end());
    process_ = std::make_unique<test_support::Process>(argv);
    for (int i = 0; i < 200; ++i) {
      asio::ip::tcp::socket s(io);
      std::error_code ec;
      s.connect(asio::ip::tcp::endpoint(listen, static_cast<unsigned short>(std::stoi(port_))),
                ec);
      if (!ec) return;
      usleep(20000);
    }
  }
  std::string port() const { return port_; }

 private:
  std::string port_;
  std::unique_ptr<test_support::Process> process_;
};

struct Case {
  const char* name;
  std::string cert, key, chain, staple;
  std::string host;
  bool ocsp;
  bool ok;
  std::string line;  // a log line that must be there
};

std::error_code Handshake(const Case& c) {
  SServer server(Pki(c.cert), Pki(c.key), c.chain.empty() ? "" : Pki(c.chain),
                 c.staple.empty() ? "" : Pki(c.staple));
  update::TLSDownloader d(5);
  d.UseOCSP(c.ocsp);
  std::error_code ec;
  d.Connect(c.host, server.port(), ec);
  return ec;
}

TEST_F(TLSTest, ChainHostAndStapledStatus) {
  const Case cases[] = {
      {.name = "good chain", .cert = "server.pem", .key = "server.key", .chain = "inter.pem",
       .staple = "", .host = "localhost", .ocsp = false, .ok = true,
       .line = "Server certificate chain verified"},
      {.name = "IP-address host", .cert = "server.pem", .key = "server.key", .chain = "inter.pem",
       .staple = "", .host = "127.0.0.1", .ocsp = false, .ok = true,
       .line = "Server certificate chain verified"},
      {.name = "host-name mismatch", .cert = "server.pem", .key = "server.key",
       .chain = "inter.pem", .staple = "", .host = "wrong.test", .ocsp = false, .ok = false,
       .line = "Failed to verify cert: hostname mismatch"},
      {.name = "unknown issuer", .cert = "server-stranger.pem", .key = "server-stranger.key",
       .chain = "", .staple = "", .host = "localhost", .ocsp = false, .ok = false,
       .line = "Failed to verify cert: unable to get local issuer certificate"},
      {.name = "intermediate that fails", .cert = "server-expired-inter.pem",
       .key = "server-expired-inter.key", .chain = "expired.pem", .staple = "",
       .host = "localhost", .ocsp = false, .ok = false,
       .line = "Failed to verify cert: certificate has expired"},
      {.name = "OCSP good", .cert = "server.pem", .key = "server.key", .chain = "inter.pem",
       .staple = "ocsp-good.der", .host = "localhost", .ocsp = true, .ok = true,
       .line = "Server certificate validated by OCSP"},
      {.name = "OCSP by SHA-1 certificate ID", .cert = "server.pem", .key = "server.key",
       .chain = "inter.pem", .staple = "ocsp-sha1.der", .host = "localhost", .ocsp = true,
       .ok = true, .line = "Server certificate validated by OCSP"},
      {.name = "OCSP none stapled", .cert = "server.pem", .key = "server.key",
       .chain = "inter.pem", .staple = "", .host = "localhost", .ocsp = true, .ok = false,
       .line = "No OCSP response received"},
      {.name = "OCSP revoked", .cert = "server.pem", .key = "server.key", .chain = "inter.pem",
       .staple = "ocsp-revoked.der", .host = "localhost", .ocsp = true, .ok = false,
       .line = "Server certificate has been revoked"},
      {.name = "OCSP unknown", .cert = "server.pem", .key = "server.key", .chain = "inter.pem",
       .staple = "ocsp-unknown.der", .host = "localhost", .ocsp = true, .ok = false,
       .line = "Server certificate status known, treating it as invalid"},
      {.name = "OCSP stale", .cert = "server.pem", .key = "server.key", .chain = "inter.pem",
       .staple = "ocsp-stale.der", .host = "localhost", .ocsp = true, .ok = false,
       .line = "Server certificate status known, treating it as invalid"},
      {.name = "OCSP signed by the server's own key", .cert = "server.pem", .key = "server.key",
       .chain = "inter.pem", .staple = "ocsp-self.der", .host = "localhost", .ocsp = true,
       .ok = false, .line = "Failed to verify basic OCSP response"},
      {.name = "OCSP not requested: a revoked staple is not looked at", .cert = "server.pem",
       .key = "server.key", .chain = "inter.pem", .staple = "ocsp-revoked.der",
       .host = "localhost", .ocsp = false, .ok = true, .line = "Server certificate chain verified"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::ClearLog();
    const std::error_code ec = Handshake(c);
    EXPECT_EQ(!ec, c.ok) << ec.message() << "\n" << LogText();
    EXPECT_TRUE(Logged(c.ok ? 7 : 3, "tls_downloader", c.line) ||
                Logged(6, "tls_downloader", c.line))
        << LogText();
  }
}

// A server named by an address is checked against the certificate's IP address entries, and
// no server name indication goes out for it (it carries names only): the server here refuses
// every name indication but "only.test" with a fatal alert, and accepts a hello without one.
TEST_F(TLSTest, AddressLiteralHost) {
  struct AddressCase {
    const char* name;
    std::string cert, key, address, host;
    bool ok;
    std::string line;
  };
  const AddressCase cases[] = {
      {.name = "IPv6 address", .cert = "server.pem", .key = "server.key", .address = "::1",
       .host = "::1", .ok = true, .line = "Server certificate chain verified"},
      {.name = "IPv4 address", .cert = "server.pem", .key = "server.key", .address = "127.0.0.1",
       .host = "127.0.0.1", .ok = true, .line = "Server certificate chain verified"},
      {.name = "IPv6 address missing from the certificate", .cert = "server-v4.pem",
       .key = "server-v4.key", .address = "::1", .host = "::1", .ok = false,
       .line = "Failed to verify cert: IP address mismatch"},
      // The control case: a name goes out in the name indication, which this server refuses.
      {.name = "a name is indicated", .cert = "server.pem", .key = "server.key",
       .address = "127.0.0.1", .host = "localhost", .ok = false, .line = ""},
  };
  for (const AddressCase& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::ClearLog();
    SServer server(Pki(c.cert), Pki(c.key), Pki("inter.pem"), "", c.address,
                   {"-cert2", Pki(c.cert), "-key2", Pki(c.key), "-servername", "only.test",
                    "-servername_fatal"});
    update::TLSDownloader d(5);
    std::error_code ec;
    d.Connect(c.host, server.port(), ec);
    EXPECT_EQ(!ec, c.ok) << ec.message() << "\n" << LogText();
    if (!c.line.empty()) {
      EXPECT_TRUE(Logged(c.ok ? 7 : 3, "tls_downloader", c.line)) << LogText();
    }
  }
}

// A server of TLS 1.0 or 1.1 is refused with a line naming the version, even where the system's
// OpenSSL configuration allows them (this test runs under one that does, and the servers here
// allow the old ciphers those versions need). A stack from before TLS 1.3 answers with a hello
// of its own version; a current one limited to old versions refuses the hello with an alert
// that does not say which it speaks.
TEST_F(TLSTest, ProtocolFloorIsTls12) {
  struct VersionCase {
    const char* name;
    const char* old_stack;  // the version of the old stack's peer; null for openssl s_server
    const char* option;     // s_server's version option
    bool ok;
    const char* line;
  };
  const VersionCase cases[] = {
      {"old stack, 1.0", "1.0", "", false, "TLS server offers only TLSv1.0"},
      {"old stack, 1.1", "1.1", "", false, "TLS server offers only TLSv1.1"},
      {"current stack, 1.0", nullptr, "-tls1", false,
       "TLS server offers neither TLSv1.2 nor TLSv1.3"},
      {"current stack, 1.1", nullptr, "-tls1_1", false,
       "TLS server offers neither TLSv1.2 nor TLSv1.3"},
      {"current stack, 1.2", nullptr, "-tls1_2", true, "Server certificate chain verified"},
      {"current stack, 1.3", nullptr, "-tls1_3", true, "Server certificate chain verified"},
  };
  for (const VersionCase& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::ClearLog();
    std::unique_ptr<SServer> current;
    std::unique_ptr<test_support::Peer> old;
    std::string port;
    if (c.old_stack) {
      old = std::make_unique<test_support::Peer>(
          test_support::PythonPeer("old_tls/old_tls_peer.py",
                                   {"--version", c.old_stack, "--cert", Pki("server-chain.pem"),
                                    "--key", Pki("server.key")}),
          "");
      ASSERT_TRUE(old->started());
      port = std::to_string(old->port());
    } else {
      current = std::make_unique<SServer>(Pki("server.pem"), Pki("server.key"), Pki("inter.pem"),
                                          "", "127.0.0.1",
                                          std::vector<std::string>{c.option, "-cipher",
                                                                   "DEFAULT@SECLEVEL=0"});
      port = current->port();
    }
    update::TLSDownloader d(5);
    std::error_code ec;
    d.Connect("localhost", port, ec);
    EXPECT_EQ(!ec, c.ok) << ec.message() << "\n" << LogText();
    EXPECT_TRUE(Logged(c.ok ? 7 : 3, "tls_downloader", c.line)) << LogText();
    if (c.ok) {
      EXPECT_FALSE(Logged(3, "tls_downloader", "TLS server offers")) << LogText();
    }
  }
}

TEST_F(TLSTest, LegacyServerOnlyWithTheTrustedLegacyIssuer) {
  if (kLegacySubject.empty()) GTEST_SKIP() << "no subject with the legacy issuer name hash yet";
  const std::string trusted = settings::legacy_issuer_file;
  auto run = [](const char* cert, const char* key, bool ocsp) {
    Case c{"", cert, key, "", "", "legacy.test", ocsp, true, ""};
    return Handshake(c);
  };
  // Without the trusted issuer file nothing is overridden.
  ::unlink(trusted.c_str());
  EXPECT_TRUE(run("server-legacy.pem", "server-legacy.key", false));
  EXPECT_FALSE(Logged(4, "tls_downloader", "Legacy ZRV detected")) << LogText();

  ASSERT_EQ(test_support::Shell("cp " + Pki("legacy.pem") + " " + trusted), 0);
  test_support::ClearLog();
  std::error_code ec = run("server-legacy.pem", "server-legacy.key", false);
  EXPECT_FALSE(ec) << ec.message() << "\n" << LogText();
  EXPECT_TRUE(Logged(4, "tls_downloader", "Legacy ZRV detected")) << LogText();

  test_support::ClearLog();
  ec = run("server-legacy.pem", "server-legacy.key", true);
  EXPECT_FALSE(ec) << ec.message() << "\n" << LogText();
  EXPECT_TRUE(Logged(6, "tls_downloader", "No OCSP response received, but the server is a legacy ZRV"))
      << LogText();

  // Same issuer name, another key: refused.
  test_support::ClearLog();
  ec = run("server-forged.pem", "server-forged.key", false);
  EXPECT_TRUE(ec) << LogText();
  EXPECT_FALSE(Logged(4, "tls_downloader", "Legacy ZRV detected")) << LogText();
  ::unlink(trusted.c_str());
}

// A whole exchange with the distribution-server peer over TLS, which requires the built-in client
// certificate and staples a good OCSP answer.
TEST_F(TLSTest, ExchangesPackagesWithTheDistributionServer) {
  ASSERT_TRUE(OSSL_PROVIDER_load(nullptr, "/opt/velkarin/legacy.so"));
  ASSERT_TRUE(OSSL_PROVIDER_load(nullptr, "default"));
  test_support::DistServer::Options o;
  o.tls = true;
  o.cert = Pki("server-chain.pem");
  o.key = Pki("server.key");
  o.client_ca = ClientCA();
  o.ocsp = Pki("ocsp-good.der");
  o.config_json = R"({"params": [["PEER_IP", "10.9.8.7"]],
    "objects": [{"type": "VVEN", "firmware": "07002000", "version": "00000000000000004107",
                 "data_size": 300000, "flags": 65537}]})";
  test_support::DistServer server(o);

  std::error_code ec;
  const std::string bytes = test_support::CommandRequest(ec);
  ASSERT_FALSE(ec);

  update::TLSDownloader d(10);
  d.UseOCSP(true);
  const auto x = test_support::RunExchange(d, "localhost", server.port(), bytes);
  ASSERT_FALSE(x.connect) << x.connect.message() << "\n" << LogText();
  std::vector<std::string> objects;
  ASSERT_NO_FATAL_FAILURE(test_support::UnpackReply(x, objects));
  // The signature object at the head, then what the peer was told to send.
  ASSERT_EQ(objects.size(), 3u);
  EXPECT_EQ(objects[0].substr(0, 4), "VSE1");
  EXPECT_NE(objects[1].find("PEER_IP=10.9.8.7"), std::string::npos);
  EXPECT_EQ(objects[2].size(), 300000u);
  EXPECT_EQ(server.Request(1), bytes);
}

// A TLS peer that sends a package header with a wrong checksum: protocol 7; one that sends the
// header and then nothing: the read ends at the stall limit.
TEST_F(TLSTest, ReadChecksTheHeaderAndEndsAtTheLimit) {
  test_support::DistServer::Options o;
  o.tls = true;
  o.cert = Pki("server-chain.pem");
  o.key = Pki("server.key");
  o.client_ca = ClientCA();
  struct {
    const char* config;
    std::error_code error;
  } cases[] = {
      {R"({"fault": "bad_package_checksum"})", update::kzo::error::Code::bad_package_header},
      {R"({"fault": "stall_after_package_header"})", update::error::Code::response_stalled},
      {R"({"fault": "huge_total_length"})", std::error_code(EMSGSIZE, std::system_category())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    o.config_json = c.config;
    test_support::DistServer server(o);
    update::TLSDownloader d(1);
    // A stall shorter than the header's limit, which with a package this small also bounds the
    // whole read.
    update::ReadLimits limits = test_support::ReadLimitsOf(std::chrono::seconds(1));
    limits.stall = std::chrono::milliseconds(500);
    d.SetReadLimits(limits);
    const auto x = test_support::RunExchange(d, "localhost", server.port(),
                                               test_support::PackageHeader(0, 0));
    ASSERT_FALSE(x.connect) << x.connect.message() << "\n" << LogText();
    ASSERT_FALSE(x.write) << x.write.message();
    EXPECT_EQ(x.read, c.error) << x.read.message();
  }
}

// A TLS peer that announces the largest package allowed and sends only a little of it: what the
// read holds in memory follows what arrived, not what was announced.
TEST_F(TLSTest, ResidentMemoryFollowsWhatArrivesNotTheAnnouncedLength) {
  constexpr std::size_t kSent = 16 << 20;
  const std::string reply =
      test_support::PackageHeader(1, update::kMaxPackageLength) + std::string(kSent, 'p');
  const std::size_t before = test_support::ResidentBytes();
  std::atomic<std::size_t> during{0};
  test_support::RawPeer peer([&reply, &during](asio::ip::tcp::socket& s) {
    asio::ssl::context ctx(asio::ssl::context::tls_server);
    ctx.use_certificate_chain_file(Pki("server-chain.pem"));
    ctx.use_private_key_file(Pki("server.key"), asio::ssl::context::pem);
    asio::ssl::stream<asio::ip::tcp::socket&> tls(s, ctx);
    std::error_code ec;
    tls.handshake(asio::ssl::stream_base::server, ec);
    if (ec) return;
    char request[64];
    asio::read(tls, asio::buffer(request), ec);
    asio::write(tls, asio::buffer(reply), ec);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    during = test_support::ResidentBytes();
    tls.shutdown(ec);
  });
  update::TLSDownloader d(10);
  const auto x = test_support::RunExchange(d, "localhost", peer.port(),
                                             test_support::PackageHeader(0, 0));
  ASSERT_FALSE(x.connect) << x.connect.message() << "\n" << LogText();
  ASSERT_FALSE(x.write) << x.write.message();
  EXPECT_TRUE(x.read);
  EXPECT_EQ(x.out.size(), 64 + kSent);
  // What arrived, kept whole by the test's sink, plus the transport's own buffer.
  EXPECT_LT(during.load(), before + kSent + (24 << 20)) << "grew by " << (during - before);
}

}  // namespace
