// The GSS-API's steps of Negotiate, against the scripted peer as a proxy that asks for it, with a
// realm whose KDCs are sockets on the sandbox's loopback: a step that waits on KDCs that never
// answer ends at the attempt's deadline with a line that names what it waited for, and a client
// keytab that is there but cannot be read gets a line of its own that names it.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "auth_scripts.h"
#include "peer.h"
#include "proxy/http.h"
#include "proxy_type.h"
#include "real_proxies.h"
#include "transport/legacy_downloader.h"

namespace {

using test::Log;
using test::ReadRequest;
using test::Refusal;
using test::Send;
using test::Steps;
using Clock = std::chrono::steady_clock;

const std::string kDir = test::ScratchDir("gss");
const std::string kKeytab = kDir + "/client.keytab";
const std::string kSpnegoLine = "Proxy-Authenticate: Negotiate\r\n";

// The client keytab of this host is kKeytab, and no ticket is at hand.
const bool kClientSettings = [] {
  setenv("KRB5CCNAME", ("FILE:" + kDir + "/ccache").c_str(), 1);
  unsetenv("KRB5_CLIENT_KTNAME");
  unsetenv("KRB5_CONFIG");
  unsetenv("NTLM_USER_FILE");
  return true;
}();

// A KDC that never answers: a UDP socket and a TCP listener on one loopback port, which take
// what comes (the kernel completes the connections) and reply nothing.
class SilentKdc {
 public:
  SilentKdc() {
    for (int tries = 0; tries < 20 && port_ == 0; ++tries) {
      Close();
      tcp_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      udp_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t size = sizeof address;
      if (bind(tcp_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
          listen(tcp_, 64) != 0 ||
          getsockname(tcp_, reinterpret_cast<sockaddr*>(&address), &size) != 0 ||
          bind(udp_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        continue;
      }
      port_ = ntohs(address.sin_port);
    }
  }
  ~SilentKdc() { Close(); }
  SilentKdc(const SilentKdc&) = delete;
  SilentKdc& operator=(const SilentKdc&) = delete;

  int port() const { return port_; }

 private:
  void Close() {
    if (tcp_ >= 0) close(tcp_);
    if (udp_ >= 0) close(udp_);
    tcp_ = udp_ = -1;
  }
  int tcp_ = -1;
  int udp_ = -1;
  int port_ = 0;
};

// The sandbox's krb5.conf: the realm SILENT.TEST with a KDC on each of `ports`, the client
// keytab kKeytab.
void WriteKrb5Conf(const std::vector<int>& ports) {
  std::ofstream conf("/etc/krb5.conf", std::ios::trunc);
  conf << "[libdefaults]\n default_realm = SILENT.TEST\n dns_lookup_kdc = false\n"
          " dns_lookup_realm = false\n rdns = false\n dns_canonicalize_hostname = false\n"
          " default_client_keytab_name = FILE:"
       << kKeytab << "\n[realms]\n SILENT.TEST = {\n";
  for (const int port : ports) conf << "  kdc = 127.0.0.1:" << port << "\n";
  conf << " }\n";
}

// A keytab with the host's key (ktutil makes it from a password; no KDC takes part).
void WriteKeytab(const std::string& path) {
  std::remove(path.c_str());
  const std::string make =
      "printf 'addent -password -p host/client.silent.test@SILENT.TEST -k 1 -e "
      "aes256-cts-hmac-sha1-96\\nmachine-key\\naddent -password -p "
      "host/client.silent.test@SILENT.TEST -k 1 -e aes128-cts-hmac-sha1-96\\nmachine-key\\n"
      "wkt " + path + "\\n' | ktutil >/dev/null 2>&1";
  ASSERT_EQ(std::system(make.c_str()), 0);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  ASSERT_GT(st.st_size, 100);
}

void ForgetTickets() { std::remove((kDir + "/ccache").c_str()); }

// The realm's KDCs at `ports`, the host's keytab that sends the first step to them, no ticket.
void UseKdcs(const std::vector<int>& ports) {
  WriteKrb5Conf(ports);
  ASSERT_NO_FATAL_FAILURE(WriteKeytab(kKeytab));
  ForgetTickets();
}

struct Outcome {
  std::error_code error;
  Clock::duration took;
  // The Proxy-Authorization value of each request the peer received.
  std::vector<std::string> sent;
};

// One handshake with the peer asking for Negotiate (or the schemes of `offers`, a header line),
// under an attempt's deadline `limit` from now, with the proxy user `user`; the I/O context run
// with a bound of its own, so that a step that never ends fails the test instead of hanging it.
Outcome Handshake(std::chrono::seconds limit, const std::string& offers = kSpnegoLine,
                  const std::string& user = "", const std::string& password = "") {
  test::ScriptedPeer peer(Steps(ReadRequest() + Send(Refusal(offers)), "[\"stall\"]"));
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  const Clock::time_point start = Clock::now();
  update::proxy::Expiry expiry(start + limit);
  std::error_code error;
  update::proxy::http::Start(
      socket,
      test::ProxySettings(update::proxy::Type::kHttp, "127.0.0.1", peer.Port(), user, password),
      "update.example.net", "443", expiry, error);
  io.run_for(std::chrono::seconds(90));
  if (!io.stopped()) {
    ADD_FAILURE() << "the handshake did not end";
    expiry.Pass();
    socket.close();
    io.restart();
    io.run();
  }
  const Clock::duration took = Clock::now() - start;
  socket.close();
  peer.Stop();
  return {error, took, test::Authorizations(peer.Received())};
}

constexpr auto kAuthFailed = update::proxy::http::error::Code::auth_failed;
const char kNoAnswer[] =
    "Kerberos did not answer for HTTP@127.0.0.1 within the attempt's time (its KDCs, or the name "
    "lookups that find them, gave no reply)";

// With the host's keytab the first step asks a KDC for a ticket; KDCs that never answer would
// hold it for tens of seconds, more with each one named. The step ends at the attempt's deadline
// with a line that says what it waited for, and the handshake fails there.
TEST(Gss, SilentKdcsEndAtTheAttemptsDeadline) {
  ASSERT_TRUE(test::InSandbox());
  for (const std::size_t count : {1u, 3u}) {
    SCOPED_TRACE(std::to_string(count) + " KDCs");
    std::vector<SilentKdc> kdcs(count);
    std::vector<int> ports;
    for (const SilentKdc& kdc : kdcs) {
      ASSERT_NE(kdc.port(), 0);
      ports.push_back(kdc.port());
    }
    ASSERT_NO_FATAL_FAILURE(UseKdcs(ports));
    Log log;
    const Outcome outcome = Handshake(std::chrono::seconds(3));
    EXPECT_EQ(outcome.error, kAuthFailed) << outcome.error.message();
    EXPECT_TRUE(Log::Has(kNoAnswer)) << Log::Text();
    // The credentials are there; the time ran out.
    EXPECT_FALSE(Log::Has("No Kerberos credentials")) << Log::Text();
    // It ends at all, long before the library would have given up on one KDC.
    EXPECT_LT(outcome.took, std::chrono::seconds(20));
  }
}

// After the Kerberos step was given up, the proxy's other schemes have no time left either: the
// lines say the time ran out, none says credentials are missing (the user's are configured, the
// host's keytab is there), and neither NTLM nor Basic with the password follows.
TEST(Gss, GivenUpStepEndsTheSchemes) {
  ASSERT_TRUE(test::InSandbox());
  const SilentKdc kdc;
  ASSERT_NE(kdc.port(), 0);
  ASSERT_NO_FATAL_FAILURE(UseKdcs({kdc.port()}));
  Log log;
  const Outcome outcome =
      Handshake(std::chrono::seconds(3),
                "Proxy-Authenticate: Negotiate\r\nProxy-Authenticate: NTLM\r\n"
                "Proxy-Authenticate: Basic realm=\"p\"\r\n",
                "CORP\\alice", "Wq8zTk3LrX9vM2pN");
  EXPECT_EQ(outcome.error, kAuthFailed) << outcome.error.message();
  EXPECT_TRUE(Log::Has(kNoAnswer)) << Log::Text();
  EXPECT_FALSE(Log::Has("credentials")) << Log::Text();
  EXPECT_EQ(outcome.sent, std::vector<std::string>{"Basic *"}) << Log::Text();
}

// With fall-back, the proxied attempt whose Kerberos step was given up at its limit (60 s in the
// run, shortened here) goes on to the server directly.
TEST(Gss, GivenUpStepFallsBackToTheDirectConnection) {
  ASSERT_TRUE(test::InSandbox());
  const SilentKdc kdc;
  ASSERT_NE(kdc.port(), 0);
  ASSERT_NO_FATAL_FAILURE(UseKdcs({kdc.port()}));
  test::ScriptedPeer proxy(Steps(ReadRequest() + Send(Refusal(kSpnegoLine)), "[\"stall\"]"));
  asio::io_context server_io;
  asio::ip::tcp::acceptor server(server_io, {asio::ip::make_address("127.0.0.1"), 0});
  const std::string port = std::to_string(server.local_endpoint().port());
  update::LegacyDownloader transport(3);
  update::Attributes::Proxy settings =
      test::ProxySettings(update::proxy::Type::kHttp, "127.0.0.1", proxy.Port());
  settings.fail_over = true;
  transport.SetProxy(settings);
  Log log;
  std::error_code ec;
  transport.Connect("127.0.0.1", port, ec);
  EXPECT_FALSE(ec) << ec.message();
  const std::string text = Log::Text();
  std::size_t at = 0;
  for (const std::string& line :
       {std::string(kNoAnswer), std::string("HTTP proxy authentication failed"),
                                 std::string("Failed to connect to proxy, failing over to QOB"),
                                 "Connected to 127.0.0.1:" + port}) {
    at = text.find(line, at);
    ASSERT_NE(at, std::string::npos) << "missing or out of order: " << line << "\n" << text;
  }
}

// A keytab that is there but yields no key gets a line naming it, with the library's words for
// what is wrong and the GSS-API's for the missing credentials; a missing keytab, or one that
// reads well, does not.
TEST(Gss, UnreadableKeytabIsNamed) {
  ASSERT_TRUE(test::InSandbox());
  // A KDC that refuses at once: a keytab that reads well fails fast on it.
  const int refusing = test::FreePort();
  WriteKrb5Conf({refusing});
  const std::string good = kDir + "/good.keytab";
  ASSERT_NO_FATAL_FAILURE(WriteKeytab(good));
  std::string whole;
  {
    std::ifstream in(good, std::ios::binary);
    whole.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  struct Case {
    const char* name;
    std::string bytes;  // the keytab's content
    bool directory;
    bool missing;
    std::string fault;  // what the line says is wrong; empty: no line
  };
  const std::string end_of_table =
      "no key can be read from it (End of key table reached): it is empty, cut short or damaged";
  const std::vector<Case> cases = {
      {"damaged", "this is no keytab at all", false, false,
       "Unsupported key table format version number"},
      {"empty", "", false, false, "Unsupported key table format version number"},
      {"header alone", std::string("\x05\x02", 2), false, false, end_of_table},
      {"cut in its first key", whole.substr(0, 30), false, false, end_of_table},
      {"damaged after its header", std::string("\x05\x02\xff\xff\xff\xf0garbage", 13), false,
       false, end_of_table},
      {"a folder", "", true, false, "Is a directory"},
      {"missing", "", false, true, ""},
      {"good", whole, false, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::remove(kKeytab.c_str());
    rmdir(kKeytab.c_str());
    if (c.directory) {
      ASSERT_EQ(mkdir(kKeytab.c_str(), 0700), 0);
    } else if (!c.missing) {
      std::ofstream(kKeytab, std::ios::binary | std::ios::trunc) << c.bytes;
    }
    ForgetTickets();
    Log log;
    const Outcome outcome = Handshake(std::chrono::seconds(30));
    EXPECT_EQ(outcome.error, kAuthFailed) << outcome.error.message();
    const std::string named = "Kerberos client keytab FILE:" + kKeytab + " cannot be used: ";
    if (c.fault.empty()) {
      EXPECT_FALSE(Log::Has("Kerberos client keytab")) << Log::Text();
    } else {
      EXPECT_TRUE(Log::Has(named + c.fault +
                           "; GSS-API: No credentials were supplied, or the credentials were "
                           "unavailable or inaccessible: "))
          << Log::Text();
    }
    // The line of the missing credentials follows, as it always has.
    EXPECT_TRUE(Log::Has("No Kerberos credentials for HTTP@127.0.0.1: ")) << Log::Text();
  }
  rmdir(kKeytab.c_str());
}

}  // namespace
