// The sandbox-signature download end to end: configuration stand-in, scripted appliance over TLS
// on the appliance port, the installed file at its real path.
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../ident/config_stand_in.h"
#include "av_api.h"
#include "peer.h"
#include "sandbox/error.h"
#include "sandbox/sandbox.h"

namespace {

using appliance_test::CredDir;
using appliance_test::Hex;
using appliance_test::Peer;
using appliance_test::Sh;
using appliance_test::TlsFiles;
using appliance_test::Unhex;
namespace sberr = update::sandbox::error;

// Folder for the CA-signed pair made once per suite and for the self-signed rogue pair; nothing
// here removes it.
const char* kDir = "/tmp/sandbox_tls";
const char* kSystem = "update { use_custom_server: true server: \"127.0.0.1\" port: 8080 }";

// Builds a 40-byte zeroed header: byte 0 is the kind, bytes 4–7 hold major and bytes 8–11 hold
// minor, low byte first. For example, Header(0, 3, 7) sets h[4] = 3 and h[8] = 7, and every other
// byte is 0.
std::string Header(uint8_t kind, uint32_t major, uint32_t minor) {
  std::string h(40, '\0');
  h[0] = char(kind);
  for (int i = 0; i < 4; ++i) {
    h[4 + i] = char(major >> (8 * i));
    h[8 + i] = char(minor >> (8 * i));
  }
  return h;
}

// Builds one "send" step for the scripted peer. Option 1 carries the ack as two big-endian bytes,
// and option 7 carries the data unless with_data is false. For example, ack 20 becomes bytes 0x00
// 0x14, so option 1 is "0014". In these tests, flags 1 makes the client read a further answer,
// while 0 or 2 ends the transfer.
std::string Answer(int type, int flags, int ack, const std::string& data_hex, bool with_data = true) {
  std::string opts = R"([[1, ")" + Hex(std::string{char(ack >> 8), char(ack & 0xff)}) + R"("])";
  if (with_data) opts += R"(, [7, ")" + data_hex + R"("])";
  opts += "]";
  return R"({"send": {"type": )" + std::to_string(type) + R"(, "flags": )" + std::to_string(flags) +
         R"(, "opts": )" + opts + "}}";
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

class SandboxDownload : public ::testing::Test {
 protected:
  // Signs a fresh key for CN qpx.test with the CA from CredDir. The client then accepts the peer,
  // unlike the self-signed rogue used later. This runs once per suite, and a failed openssl step
  // aborts the suite.
  static void SetUpTestSuite() {
    const std::string d = kDir, ca = CredDir();
    ASSERT_TRUE(Sh("mkdir -p " + d + " && cd " + d +
                   " && openssl req -newkey rsa:2048 -nodes -subj /CN=qpx.test -keyout qpx.key -out qpx.csr 2>/dev/null"
                   " && openssl x509 -req -in qpx.csr -CA " + ca + "/ca.pem -CAkey " + ca +
                   "/ca.key -CAcreateserial -days 30 -out qpx.pem 2>/dev/null"));
  }
  // Each test starts from this marker content, so failure cases can show that the file was left
  // untouched.
  void SetUp() override {
    Sh("mkdir -p /opt/velkarin/vir_sig && printf installed-before > /opt/velkarin/vir_sig/vir_sandbox_sig");
  }
  // An empty client_ca keeps the peer from being given --client-ca, so it asks for no client
  // certificate.
  static TlsFiles Tls() { return {std::string(kDir) + "/qpx.pem", std::string(kDir) + "/qpx.key", ""}; }
  static std::string Whole(bool enabled, const std::string& address) {
    return std::string("sandboxing { enabled: ") + (enabled ? "true" : "false") + " address: \"" + address + "\" }";
  }
};

TEST_F(SandboxDownload, ChunkedSignatureIsInstalled) {
  ConfigStandIn config({{3, kSystem}, {2, Whole(true, "127.0.0.1")}});
  ASSERT_TRUE(config.ready());
  // The peer takes one request, then sends three chunks: type 36 with a version 3.7 header plus
  // "part1", then "part2", then "part3" with flags 2.
  Peer peer("[{\"recv\": {}}, " + Answer(36, 1, 0, Hex(Header(0, 3, 7) + "part1")) + ", " +
                Answer(1, 1, 0, Hex(std::string("part2"))) + ", " + Answer(1, 2, 0, Hex(std::string("part3"))) + "]",
            Tls(), 514);
  // port() is the number from the peer's READY line. It stays 0 if the peer never started, so this
  // also checks that it listens on 514.
  ASSERT_EQ(peer.port(), 514);
  std::error_code ec = update::sandbox::DownloadSignature();
  EXPECT_FALSE(ec) << ec.category().name() << " " << ec.message();
  // The 40-byte header is not installed; only the concatenated chunk payloads are.
  EXPECT_EQ(ReadAll(av_get_sandbox_sig_path()), "part1part2part3");

  auto log = peer.Log();
  ASSERT_EQ(log.size(), 2u);  // the handshake and the one request: no ACK is sent back
  const auto& req = log[1];
  EXPECT_EQ(req["type"].GetInt(), 36);
  EXPECT_FALSE(req["scrambled"].GetBool());
  const auto& o = req["opts"];
  std::vector<int> codes;
  for (const auto& opt : o.GetArray()) codes.push_back(opt[0].GetInt());
  // The registered device is empty here, so its option is left out.
  EXPECT_EQ(codes, (std::vector<int>{70, 62, 63, 3, 29, 7}));
  // Option 70 is the first in the request and carries this version text as hex.
  EXPECT_EQ(std::string(o[0][1].GetString()), Hex(std::string("7.2.6.0872")));
  // Option 3 sits at index 3 and must end in a NUL byte.
  auto user = Unhex(o[3][1].GetString());
  ASSERT_FALSE(user.empty());
  EXPECT_EQ(user.back(), 0);
  // Option 29 sits at index 4 and must equal the local host name plus its NUL. The buffer is one
  // byte short so a terminator always remains.
  auto host = Unhex(o[4][1].GetString());
  char hostname[256] = {};
  gethostname(hostname, sizeof hostname - 1);
  EXPECT_EQ(std::string(host.begin(), host.end()), std::string(hostname) + std::string(1, '\0'));
  // The request's option 7 is an all-zero header with version 0.0.
  EXPECT_EQ(std::string(o[5][1].GetString()), Hex(Header(0, 0, 0)));
}

TEST_F(SandboxDownload, FailuresKeepTheInstalledSignature) {
  struct Case {
    const char* name;
    std::string steps;
    int code;
  };
  // A valid kind-0 header with data, so each case fails only through the part it changes.
  const std::string good = Hex(Header(0, 1, 2) + "data");
  // Ack 7 maps to kNoUpdate, ack 20 to kNotAuthorized, and other nonzero acks to kGeneric. A
  // missing option, a wrong kind or type, or a short header is an invalid response. A closed link
  // or a declared length of 70000 is a bad connection.
  const Case cases[] = {
      {"no update", Answer(1, 0, 7, good), sberr::kNoUpdate},
      {"not authorized", Answer(1, 0, 20, good), sberr::kNotAuthorized},
      {"other ack", Answer(1, 0, 3, good), sberr::kGeneric},
      {"no ACK", R"({"send": {"type": 1, "opts": [[7, ")" + good + R"("]]}})", sberr::kInvalidResponse},
      {"no DATA", Answer(1, 0, 0, "", false), sberr::kInvalidResponse},
      {"not a signature", Answer(1, 0, 0, Hex(Header(1, 1, 2) + "data")), sberr::kInvalidResponse},
      {"header cut short", Answer(1, 0, 0, Hex(std::string(20, '\0'))), sberr::kInvalidResponse},
      {"chunk of wrong type", Answer(1, 1, 0, good) + ", " + Answer(36, 0, 0, good), sberr::kInvalidResponse},
      {"chunk with ack 20", Answer(1, 1, 0, good) + ", " + Answer(1, 0, 20, good), sberr::kNotAuthorized},
      {"chunk without DATA", Answer(1, 1, 0, good) + ", " + Answer(1, 0, 0, "", false), sberr::kInvalidResponse},
      {"closed before the chunk", Answer(1, 1, 0, good) + R"(, {"close": {}})", sberr::kBadConnection},
      {"oversized answer", R"({"send": {"type": 1, "length": 70000, "opts": [[1, "0000"]]}})", sberr::kBadConnection},
  };
  ConfigStandIn config({{3, kSystem}, {2, Whole(true, "127.0.0.1")}});
  ASSERT_TRUE(config.ready());
  for (const Case& k : cases) {
    // A new peer each round. The old one is killed at the end of the previous round, which frees
    // port 514.
    Peer peer("[{\"recv\": {}}, " + k.steps + "]", Tls(), 514);
    ASSERT_EQ(peer.port(), 514) << k.name;
    std::error_code ec = update::sandbox::DownloadSignature();
    EXPECT_EQ(ec, std::error_code(k.code, sberr::sandbox_category())) << k.name << ": " << ec.message();
    EXPECT_EQ(ReadAll(av_get_sandbox_sig_path()), "installed-before") << k.name;
  }
}

TEST_F(SandboxDownload, UntrustedApplianceIsABadConnection) {
  ConfigStandIn config({{3, kSystem}, {2, Whole(true, "127.0.0.1")}});
  ASSERT_TRUE(config.ready());
  const std::string d = kDir;
  // A self-signed certificate not issued by the CA, so the TLS handshake must be refused.
  ASSERT_TRUE(Sh("cd " + d + " && openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=rogue -days 30 "
                 "-keyout rogue.key -out rogue.pem 2>/dev/null"));
  Peer peer(R"([{"recv": {}}])", {d + "/rogue.pem", d + "/rogue.key", ""}, 514);
  ASSERT_EQ(peer.port(), 514);
  EXPECT_EQ(update::sandbox::DownloadSignature(), std::error_code(sberr::kBadConnection, sberr::sandbox_category()));
  EXPECT_EQ(ReadAll(av_get_sandbox_sig_path()), "installed-before");
}

TEST_F(SandboxDownload, ConfigurationDecidesWhetherToTry) {
  struct Case {
    const char* name;
    std::vector<std::pair<int, std::string>> fixtures;
    std::error_code want;
  };
  const Case cases[] = {
      {"disabled", {{3, kSystem}, {2, Whole(false, "127.0.0.1")}}, {sberr::kNotConfigured, sberr::sandbox_category()}},
      {"no address", {{3, kSystem}, {2, Whole(true, "")}}, {sberr::kNotConfigured, sberr::sandbox_category()}},
      {"no section", {{3, kSystem}, {2, "partial_configuration: true"}}, {sberr::kNotConfigured, sberr::sandbox_category()}},
      {"nobody listening", {{3, kSystem}, {2, Whole(true, "127.0.0.1")}}, {sberr::kBadConnection, sberr::sandbox_category()}},
  };
  for (const Case& k : cases) {
    ConfigStandIn config(k.fixtures);
    ASSERT_TRUE(config.ready());
    EXPECT_EQ(update::sandbox::DownloadSignature(), k.want) << k.name;
  }
  {
    // An unresolvable name yields an error from some category other than "sandbox"; readiness is
    // not asserted here.
    ConfigStandIn config({{3, kSystem}, {2, Whole(true, "no-such-host.invalid")}});
    std::error_code ec = update::sandbox::DownloadSignature();
    EXPECT_TRUE(ec);
    EXPECT_NE(ec.category().name(), std::string("sandbox"));
  }
  {
    // With no fixtures and the "silent" mode, the download reports kGeneric.
    ConfigStandIn config({}, "silent");
    EXPECT_EQ(update::sandbox::DownloadSignature(), std::error_code(sberr::kGeneric, sberr::sandbox_category()));
  }
}

TEST(SandboxCategory, NamesAndMessages) {
  const std::error_category& c = sberr::sandbox_category();
  EXPECT_STREQ(c.name(), "sandbox");
  // The category is one object: each call returns the same address.
  EXPECT_EQ(&c, &sberr::sandbox_category());
  struct Case {
    int code;
    const char* text;
  };
  // Codes 0 to 13 each have a text. Code 2, and any code outside that range such as 14 or -1,
  // gives "unknown error".
  for (Case k : {Case{0, "ok"}, Case{1, "generic failure"}, Case{2, "unknown error"}, Case{3, "low space"},
                 Case{4, "invalid input"}, Case{5, "invalid response"}, Case{6, "I/O failed"}, Case{7, "timeout"},
                 Case{8, "file unseen"}, Case{9, "bad connection"}, Case{10, "not authorized"},
                 Case{11, "not enabled"}, Case{12, "no update"}, Case{13, "not configured"},
                 Case{14, "unknown error"}, Case{-1, "unknown error"}})
    EXPECT_EQ(c.message(k.code), k.text) << k.code;
}

}  // namespace
