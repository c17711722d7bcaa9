// The sandbox-signature download end to end: configuration stand-in, scripted appliance over TLS
// on the appliance port, the installed file at its real path.
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "av_api.h"
#include "device_id.h"
#include "sandbox/error.h"
#include "sandbox/sandbox.h"
#include "support/appliance_peer.h"
#include "support/config_stand_in.h"
#include "support/engine_fixture.h"
#include "support/error_category.h"

namespace {

using namespace test_support;
using test_support::UnhexBytes;
using test_support::AvSignature;
using test_support::InstallStandin;
namespace sberr = update::sandbox::error;

// Both certificate pairs live here: the suite's own, issued once in SetUpTestSuite, and the
// self-signed "rogue" pair that UntrustedApplianceIsABadConnection makes.
const char* kDir = "/tmp/sandbox_tls";
// The update server and port 8080 given here are not where the download goes: each test's peer
// listens on the sandboxing address at port 514.
const char* kSystem = "update { use_custom_server: true server: \"127.0.0.1\" port: 8080 }";

// Builds the 40-byte signature header: byte 0 is the kind, bytes 1 to 3 stay zero, bytes 4 to 7
// hold major and bytes 8 to 11 hold minor, lowest byte first, and the remaining 28 bytes stay
// zero; Header(0, 3, 7) gives the hex 00000000 03000000 07000000 then 56 zeros.
std::string Header(uint8_t kind, uint32_t major, uint32_t minor) {
  std::string h(40, '\0');
  h[0] = char(kind);
  for (int i = 0; i < 4; ++i) {
    h[4 + i] = char(major >> (8 * i));
    h[8 + i] = char(minor >> (8 * i));
  }
  return h;
}

// Builds one "send" step of the peer's JSON script: an answer of the given type and flags whose
// option 1 holds ack as two bytes, high byte first (ack 20 gives the bytes 0x00 0x14), and, unless
// with_data is false, option 7 holds data_hex.
std::string Answer(int type, int flags, int ack, const std::string& data_hex, bool with_data = true) {
  std::string opts = R"([[1, ")" + Hex(std::string{char(ack >> 8), char(ack & 0xff)}) + R"("])";
  if (with_data) opts += R"(, [7, ")" + data_hex + R"("])";
  opts += "]";
  return R"({"send": {"type": )" + std::to_string(type) + R"(, "flags": )" + std::to_string(flags) +
         R"(, "opts": )" + opts + "}}";
}

// Reads the whole file as bytes; a file that cannot be opened gives an empty string.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Lines of the program's log at a level ("INFO", "EROR") holding text.
size_t Logged(const test_support::Log& log, const char* level, const std::string& text) {
  return log.Matching(std::string("[update:") + level + "] ", text).size();
}

// Each test starts from a known installed signature and no engine, so a failing download can be
// checked for leaving that file as it was.
class SandboxDownload : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The peer's certificate comes from the built-in CA for qpx.test;
    // UntrustedApplianceIsABadConnection shows that a certificate from elsewhere is refused.
    ASSERT_TRUE(IssueByBuiltInCa(kDir, "qpx", "qpx.test"));
  }
  void SetUp() override {
    Sh("mkdir -p /opt/velkarin/vir_sig && printf installed-before > /opt/velkarin/vir_sig/vir_sandbox_sig");
    // No engine unless a test installs one: its signature files are then taken as they come.
    InstallStandin("", av_get_engine_path());
    // Earlier tests' lines must not count toward this test's log checks.
    log_.Clear();
  }
  test_support::Log log_;
  static TlsFiles Tls() { return {std::string(kDir) + "/qpx.pem", std::string(kDir) + "/qpx.key", "", ""}; }
  // Sandboxing section text; an empty address counts as not configured, as
  // ConfigurationDecidesWhetherToTry shows.
  static std::string Whole(bool enabled, const std::string& address) {
    return std::string("sandboxing { enabled: ") + (enabled ? "true" : "false") + " address: \"" + address + "\" }";
  }
};

// Three answers make one file: the 40-byte header of the first answer is left out, and the
// payloads follow in the order received.
TEST_F(SandboxDownload, ChunkedSignatureIsInstalled) {
  ConfigStandIn config({{3, kSystem}, {2, Whole(true, "127.0.0.1")}});
  ASSERT_TRUE(config.ready());
  // Answers with flags 1 make the client read another one; the last, with flags 2, ends the
  // transfer. The first has type 36, the two that follow type 1.
  AppliancePeer peer("[{\"recv\": {}}, " + Answer(36, 1, 0, Hex(Header(0, 3, 7) + "part1")) + ", " +
                Answer(1, 1, 0, Hex(std::string("part2"))) + ", " + Answer(1, 2, 0, Hex(std::string("part3"))) + "]",
            Tls(), 514);
  // The client connects on 514, so a peer bound to any other port would never be reached.
  ASSERT_EQ(peer.port(), 514);
  std::error_code ec = update::sandbox::DownloadSignature();
  EXPECT_FALSE(ec) << ec.category().name() << " " << ec.message();
  EXPECT_EQ(ReadAll(av_get_sandbox_sig_path()), "part1part2part3");

  auto log = peer.Log();
  ASSERT_EQ(log.size(), 2u);  // the handshake and the one request: no ACK is sent back
  const auto& req = log[1];
  EXPECT_EQ(req["type"].GetInt(), 36);
  EXPECT_FALSE(req["scrambled"].GetBool());
  const auto& o = req["opts"];
  std::vector<int> codes;
  // Option codes in the order they were sent.
  for (const auto& opt : o.GetArray()) codes.push_back(opt[0].GetInt());
  // The registered device is empty here, so its option is left out.
  EXPECT_EQ(codes, (std::vector<int>{70, 62, 63, 3, 29, 7}));
  EXPECT_EQ(std::string(o[0][1].GetString()), Hex(std::string("7.2.6.0872")));
  auto user = UnhexBytes(o[3][1].GetString());
  ASSERT_FALSE(user.empty());
  // The user option ends in a NUL byte, unlike the identity texts of
  // RequestCarriesIdentityAndInstalledVersionByteExact.
  EXPECT_EQ(user.back(), 0);
  auto host = UnhexBytes(o[4][1].GetString());
  char hostname[256] = {};
  // The buffer is zeroed and one byte short is passed, so a truncated name still ends in a NUL.
  gethostname(hostname, sizeof hostname - 1);
  EXPECT_EQ(std::string(host.begin(), host.end()), std::string(hostname) + std::string(1, '\0'));
  // With no engine installed, the version is sent as 0.0 although a signature file exists, so the
  // header is all zeros.
  EXPECT_EQ(std::string(o[5][1].GetString()), Hex(Header(0, 0, 0)));
}

TEST_F(SandboxDownload, FailuresKeepTheInstalledSignature) {
  struct Case {
    const char* name;
    std::string steps;
    sberr::Code code;
    std::vector<std::string> logged;  // error lines of the attempt, in this order
  };
  // A well-formed answer payload: a kind 0 header for 1.2 followed by four bytes of data.
  const std::string good = Hex(Header(0, 1, 2) + "data");
  // Closes the error sequence whenever the first answer's content cannot be used.
  const std::string file_header = "Failed to process file header: invalid response";
  // Ack 7 gives no_update, ack 20 not_authorized and any other nonzero ack generic; a missing ack
  // or data option, a header of kind 1, or one shorter than 40 bytes gives invalid_response.
  // Failures in a later chunk add their own closing line, and a closed connection or an answer
  // declaring 70000 bytes gives bad_connection.
  const Case cases[] = {
      {"no update", Answer(1, 0, 7, good), sberr::Code::no_update, {"No new signature version found on QPX"}},
      {"not authorized", Answer(1, 0, 20, good), sberr::Code::not_authorized, {"Not authorized to download from QPX"}},
      {"other ack", Answer(1, 0, 3, good), sberr::Code::generic, {"Bad acknum received from QPX: 3"}},
      {"no ACK", R"({"send": {"type": 1, "opts": [[7, ")" + good + R"("]]}})", sberr::Code::invalid_response,
       {"Bad response received from QPX, expected ACK code"}},
      {"no DATA", Answer(1, 0, 0, "", false), sberr::Code::invalid_response,
       {"Bad response received from QPX, expected DATA code", file_header}},
      {"not a signature", Answer(1, 0, 0, Hex(Header(1, 1, 2) + "data")), sberr::Code::invalid_response,
       {"Received response is not a sandbox signature", file_header}},
      {"header cut short", Answer(1, 0, 0, Hex(std::string(20, '\0'))), sberr::Code::invalid_response,
       {"Received response is not a sandbox signature", file_header}},
      {"chunk of wrong type", Answer(1, 1, 0, good) + ", " + Answer(36, 0, 0, good), sberr::Code::invalid_response,
       {"Bad response type received", "Failed to process remaining chunks: invalid response"}},
      {"chunk with ack 20", Answer(1, 1, 0, good) + ", " + Answer(1, 0, 20, good), sberr::Code::not_authorized,
       {"Not authorized to download from QPX", "Bad ack received in response: not authorized",
        "Failed to process remaining chunks: not authorized"}},
      {"chunk without DATA", Answer(1, 1, 0, good) + ", " + Answer(1, 0, 0, "", false), sberr::Code::invalid_response,
       {"Bad response received from QPX, expected DATA code", "Failed to process remaining chunks: invalid response"}},
      {"closed before the chunk", Answer(1, 1, 0, good) + R"(, {"close": {}})", sberr::Code::bad_connection,
       {"Failed to receive WDXR response", "Failed to process remaining chunks: bad connection"}},
      {"oversized answer", R"({"send": {"type": 1, "length": 70000, "opts": [[1, "0000"]]}})", sberr::Code::bad_connection,
       {"Failed to receive WDXR response"}},
  };
  // One configuration serves every case; each case gets a peer of its own.
  ConfigStandIn config({{3, kSystem}, {2, Whole(true, "127.0.0.1")}});
  ASSERT_TRUE(config.ready());
  for (const Case& k : cases) {
    log_.Clear();
    // The peer lives for one iteration only, and is destroyed before the next case binds port 514
    // again.
    AppliancePeer peer("[{\"recv\": {}}, " + k.steps + "]", Tls(), 514);
    ASSERT_EQ(peer.port(), 514) << k.name;
    std::error_code ec = update::sandbox::DownloadSignature();
    EXPECT_EQ(ec, std::error_code(static_cast<int>(k.code), sberr::sandbox_category())) << k.name << ": " << ec.message();
    // No failure, whatever its code, may replace or damage the installed file.
    EXPECT_EQ(ReadAll(av_get_sandbox_sig_path()), "installed-before") << k.name;
    // The attempt's own lines, then (unless there is simply no update) the attempt's failure.
    std::vector<std::string> want = k.logged;
    const std::string failed = "Failed to download sandbox signature: ";
    // For example, "closed before the chunk" must end with "Failed to download sandbox signature:
    // bad connection".
    if (k.code != sberr::Code::no_update) want.push_back(failed + ec.message());
    std::vector<std::string> errors;
    // Only the error lines tagged "sandbox:", in the order they were logged.
    for (const std::string& line : log_.Matching("[update:EROR] sandbox:")) errors.push_back(line);
    ASSERT_EQ(errors.size(), want.size()) << k.name;
    for (size_t i = 0; i < want.size(); ++i) {
      const std::string& line = errors[i];
      // Only the end of each line is compared, so the prefix the log adds does not matter; min
      // keeps substr in range when a line is shorter than expected, and such a line then fails the
      // comparison.
      EXPECT_EQ(line.substr(line.size() - std::min(line.size(), want[i].size())), want[i]) << k.name;
    }
  }
}

TEST_F(SandboxDownload, UntrustedApplianceIsABadConnection) {
  ConfigStandIn config({{3, kSystem}, {2, Whole(true, "127.0.0.1")}});
  ASSERT_TRUE(config.ready());
  const std::string d = kDir;
  // A self-signed certificate made fresh on each run and not issued by the built-in CA, so the TLS
  // handshake fails.
  ASSERT_TRUE(Sh("cd " + d + " && openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=rogue -days 30 "
                 "-keyout rogue.key -out rogue.pem 2>/dev/null"));
  // The script only receives: the client must give up at the handshake, before any answer would be
  // needed.
  AppliancePeer peer(R"([{"recv": {}}])", {d + "/rogue.pem", d + "/rogue.key", "", ""}, 514);
  ASSERT_EQ(peer.port(), 514);
  EXPECT_EQ(update::sandbox::DownloadSignature(), std::error_code(static_cast<int>(sberr::Code::bad_connection), sberr::sandbox_category()));
  EXPECT_EQ(ReadAll(av_get_sandbox_sig_path()), "installed-before");
}

TEST_F(SandboxDownload, ConfigurationDecidesWhetherToTry) {
  struct Case {
    const char* name;
    std::vector<std::pair<int, std::string>> fixtures;
    std::error_code want;
  };
  const Case cases[] = {
      {"disabled", {{3, kSystem}, {2, Whole(false, "127.0.0.1")}}, {static_cast<int>(sberr::Code::not_configured), sberr::sandbox_category()}},
      {"no address", {{3, kSystem}, {2, Whole(true, "")}}, {static_cast<int>(sberr::Code::not_configured), sberr::sandbox_category()}},
      {"no section", {{3, kSystem}, {2, "partial_configuration: true"}}, {static_cast<int>(sberr::Code::not_configured), sberr::sandbox_category()}},
      {"nobody listening", {{3, kSystem}, {2, Whole(true, "127.0.0.1")}}, {static_cast<int>(sberr::Code::bad_connection), sberr::sandbox_category()}},
  };
  for (const Case& k : cases) {
    log_.Clear();
    ConfigStandIn config(k.fixtures);
    ASSERT_TRUE(config.ready());
    EXPECT_EQ(update::sandbox::DownloadSignature(), k.want) << k.name;
    // Not configured is logged at INFO only, and the server is never announced; a refused connect
    // gives two error lines.
    if (k.want.value() == static_cast<int>(sberr::Code::not_configured)) {
      EXPECT_EQ(Logged(log_, "INFO", "No QPX configured or sandbox updates are not enabled"), 1u) << k.name;
      EXPECT_EQ(Logged(log_, "INFO", "Sandbox server configured"), 0u) << k.name;
    } else {
      EXPECT_EQ(Logged(log_, "EROR", "Failed to connect to QPX"), 1u) << k.name;
      EXPECT_EQ(Logged(log_, "EROR", "Failed to download sandbox signature: bad connection"), 1u) << k.name;
    }
  }
  {
    log_.Clear();
    // Names under .invalid never resolve, so the error comes from the resolver's category rather
    // than the sandbox one, and its message is written to the log.
    ConfigStandIn config({{3, kSystem}, {2, Whole(true, "no-such-host.invalid")}});
    std::error_code ec = update::sandbox::DownloadSignature();
    EXPECT_TRUE(ec);
    EXPECT_NE(ec.category().name(), std::string("sandbox"));
    EXPECT_EQ(Logged(log_, "EROR", "Failed to resolve sandbox address: " + ec.message()), 1u);
  }
  {
    ConfigStandIn config({}, "silent");
    EXPECT_EQ(update::sandbox::DownloadSignature(), std::error_code(static_cast<int>(sberr::Code::generic), sberr::sandbox_category()));
  }
}

TEST_F(SandboxDownload, RequestCarriesIdentityAndInstalledVersionByteExact) {
  // An engine that reads versions, and an installed signature 3.7: major and minor differ, so a
  // swapped or big-endian header shows.
  InstallStandin("libav_good.so", av_get_engine_path());
  // Installs a 3.7 signature the engine can read, so the version header carries real numbers.
  test_support::WriteFile(av_get_sandbox_sig_path(), AvSignature(3, 7, "installed\n"));
  const std::string registered = "QDRSRV0000001234";
  // A registered device number in the configuration adds option 69 at the front of the request.
  ConfigStandIn config({{3, kSystem}, {2, Whole(true, "127.0.0.1")}, {11, "QDR_SN: \"" + registered + "\""}});
  ASSERT_TRUE(config.ready());
  const std::string incoming = AvSignature(5, 1234, "newer\n");
  AppliancePeer peer("[{\"recv\": {}}, " + Answer(36, 0, 0, Hex(Header(0, 5, 1234) + incoming)) + "]", Tls(), 514);
  ASSERT_EQ(peer.port(), 514);
  std::error_code ec = update::sandbox::DownloadSignature();
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(ReadAll(av_get_sandbox_sig_path()), incoming);

  auto log = peer.Log();
  ASSERT_EQ(log.size(), 2u);
  // No server name is configured for the appliance, so none is indicated.
  EXPECT_TRUE(log[0]["sni"].IsNull());
  const auto& o = log[1]["opts"];
  // Option 69 comes first, then the same six options as in ChunkedSignatureIsInstalled.
  ASSERT_EQ(o.Size(), 7u);
  const int codes[] = {69, 70, 62, 63, 3, 29, 7};
  for (unsigned i = 0; i < 7; ++i) EXPECT_EQ(o[i][0].GetInt(), codes[i]) << i;
  // The three identity texts go without a terminating NUL.
  EXPECT_EQ(std::string(o[0][1].GetString()), Hex(registered));
  EXPECT_EQ(std::string(o[2][1].GetString()), Hex(std::string(ac_getsn())));
  EXPECT_EQ(std::string(o[3][1].GetString()), Hex(std::string(ac_getuid_ex())));
  // Neither identity text may be empty, or the comparisons above would pass on two empty values.
  EXPECT_FALSE(std::string(ac_getsn()).empty());
  EXPECT_FALSE(std::string(ac_getuid_ex()).empty());
  // Kind 0, three zero bytes, major 3 and minor 7 little-endian, 28 zero bytes.
  EXPECT_EQ(std::string(o[6][1].GetString()), "00000000" "03000000" "07000000" + std::string(56, '0'));
  EXPECT_EQ(o[6][2].GetInt(), 48);

  // Versions are logged as major, a dot and minor padded to five digits: 3.7 gives 3.00007 and
  // 5.1234 gives 5.01234.
  EXPECT_EQ(Logged(log_, "INFO", "Sandbox server configured: 127.0.0.1"), 1u);
  EXPECT_EQ(Logged(log_, "INFO", "Current sandbox signature version: 3.00007"), 1u);
  EXPECT_EQ(Logged(log_, "INFO", "Sandbox signature version received: 5.01234"), 1u);
  EXPECT_EQ(log_.Matching("[update:EROR]").size(), 0u);
}

// A host name of the sandbox's own /etc/hosts with its addresses in the order given. IPv4
// addresses are also given to the sandbox's loopback, each as a host of its own: the resolver
// then has no reason to reorder them (it would put 127.0.0.1 before any other 127.x address).
void Hosts(const std::string& name, const std::vector<std::string>& addresses) {
  // The leading newline keeps the first new entry on a line of its own even when the file does not
  // end in one.
  std::string lines = "\n";
  for (const auto& a : addresses) {
    lines += a + " " + name + "\n";
    // Addresses with a colon are IPv6 and are only written to /etc/hosts; errors from ip are
    // discarded, for example when an earlier test already added the address.
    if (a.find(':') == std::string::npos) Sh("ip addr add " + a + "/32 dev lo 2>/dev/null");
  }
  // The temporary stream is flushed and closed at the end of this statement, before any lookup.
  std::ofstream("/etc/hosts", std::ios::app) << lines;
}

TEST_F(SandboxDownload, FallsBackToTheNextAddress) {
  // The first address refuses (nothing listens there on the appliance port); the second answers.
  Hosts("two.qpx.test", {"10.77.0.1", "10.77.0.2"});
  ConfigStandIn config({{3, kSystem}, {2, Whole(true, "two.qpx.test")}});
  ASSERT_TRUE(config.ready());
  AppliancePeer peer("[{\"recv\": {}}, " + Answer(1, 0, 0, Hex(Header(0, 1, 2) + "second")) + "]", Tls(), 514, "10.77.0.2");
  ASSERT_EQ(peer.port(), 514);
  std::error_code ec = update::sandbox::DownloadSignature();
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(ReadAll(av_get_sandbox_sig_path()), "second");
  EXPECT_EQ(Logged(log_, "INFO", "Sandbox server configured: two.qpx.test"), 1u);
  // The refused first address is still logged as a connect failure followed by a download failure,
  // even though the walk then succeeds.
  auto errors = log_.Matching("[update:EROR] sandbox:");
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_NE(errors[0].find("Failed to connect to QPX"), std::string::npos);
  EXPECT_NE(errors[1].find("Failed to download sandbox signature: bad connection"), std::string::npos);
  // The handshake and one request, both on the second address.
  EXPECT_EQ(peer.Log().size(), 2u);
}

TEST_F(SandboxDownload, NoUpdateEndsTheWalk) {
  Hosts("stop.qpx.test", {"10.77.0.3", "10.77.0.4"});
  ConfigStandIn config({{3, kSystem}, {2, Whole(true, "stop.qpx.test")}});
  ASSERT_TRUE(config.ready());
  // The first address answers ack 7 and no data, which means no update.
  AppliancePeer first("[{\"recv\": {}}, " + Answer(1, 0, 7, "") + "]", Tls(), 514, "10.77.0.3");
  AppliancePeer second("[{\"recv\": {}}, " + Answer(1, 0, 0, Hex(Header(0, 1, 2) + "unwanted")) + "]", Tls(), 514, "10.77.0.4");
  ASSERT_EQ(first.port(), 514);
  ASSERT_EQ(second.port(), 514);
  // no_update ends the walk: the second address, though it would serve a signature, is not tried.
  EXPECT_EQ(update::sandbox::DownloadSignature(), std::error_code(static_cast<int>(sberr::Code::no_update), sberr::sandbox_category()));
  EXPECT_EQ(first.Log().size(), 2u);
  // The second peer is stopped before its log is read, so an empty log shows the client never
  // connected to it.
  second.Stop();
  EXPECT_TRUE(second.Log().empty());
  EXPECT_EQ(ReadAll(av_get_sandbox_sig_path()), "installed-before");
  EXPECT_EQ(Logged(log_, "EROR", "No new signature version found on QPX"), 1u);
  // Unlike the other failures, no_update is not followed by a download failure line.
  EXPECT_EQ(Logged(log_, "EROR", "Failed to download sandbox signature"), 0u);
}

TEST_F(SandboxDownload, AddressesWithoutIpv4AreNotTried) {
  // The name resolves only to an IPv6 address.
  Hosts("six.qpx.test", {"::1"});
  ConfigStandIn config({{3, kSystem}, {2, Whole(true, "six.qpx.test")}});
  ASSERT_TRUE(config.ready());
  // With no IPv4 address there is nothing to try: the result is success, with no error logged and
  // the file unchanged.
  EXPECT_EQ(update::sandbox::DownloadSignature(), std::error_code());
  EXPECT_EQ(log_.Matching("[update:EROR]").size(), 0u);
  EXPECT_EQ(ReadAll(av_get_sandbox_sig_path()), "installed-before");
}

TEST(SandboxCategory, NamesAndMessages) {
  // 2 has no code of its own.
  test_support::ExpectCategory(sberr::sandbox_category, "sandbox", {
      "ok",
      "generic failure",
      "unknown error",
      "low space",
      "invalid input",
      "invalid response",
      "I/O failed",
      "timeout",
      "file unseen",
      "bad connection",
      "not authorized",
      "not enabled",
      "no update",
      "not configured",
  }, {14, -1});
}

}  // namespace
