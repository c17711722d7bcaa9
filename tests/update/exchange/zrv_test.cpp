// One exchange with a distribution server, against the distribution-server peer (which encodes
// its packages from the wire format alone) and scripted peers: what a response keeps, the
// refused empty host, the gates it is handed, the transport the switches choose, and the line
// each failed step logs.
#include <openssl/evp.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "component/work_dir.h"
#include "exchange/signed_response.h"
#include "exchange/zrv.h"
#include "kzo/error.h"
#include "ssl_ptr.h"
#include "support/exchange_test_support.h"
#include "support/noting_gates.h"
#include "support/process.h"
#include "support/transport.h"
#include "trust/error.h"

namespace {

using namespace test_support;

// A data object of the antivirus firmware.
std::string ObjectJson(const std::string& type, const std::string& category,
                       const std::string& data) {
  return test_support::ObjectJson(type, "07002000", category, test_support::Data(data));
}

std::string Config(const std::string& params, const std::string& objects) {
  return R"({"params": )" + params + R"(, "objects": [)" + objects + "]}";
}

DistServer::Options Plain(const std::string& config) {
  DistServer::Options o;
  o.config_json = config;
  return o;
}

class ZRVExchange : public test_support::ExchangeTest {
 protected:
  void SetUp() override { test_support::ClearLog(); }
};

TEST_F(ZRVExchange, ResponseWithoutParametersKeepsItsObjects) {
  DistServer dist(Plain(Config("null", ObjectJson("VVDB", "040", "one") + ", " +
                                           ObjectJson("VVDB", "053", "two"))));
  update::ZRVDownload exchange(update::MakeSignedResponse);
  std::error_code ec;
  exchange.Download("127.0.0.1", dist.port(), ec);
  ASSERT_FALSE(ec) << ec.message() << "\n" << LogText();
  EXPECT_EQ(exchange.ResponseParams().Text(), update::kzo::Params().Text());
  EXPECT_EQ(exchange.ResponseParams().Value("PEER_IP"), "");
  ASSERT_EQ(exchange.ResponseObjects().size(), 2u);
  EXPECT_EQ(test_support::PlainData(*exchange.ResponseObjects()[0]), "one");
  EXPECT_EQ(test_support::PlainData(*exchange.ResponseObjects()[1]), "two");
}

TEST_F(ZRVExchange, SecondParameterObjectReplacesTheFirst) {
  // The peer's own parameter object comes first; a second one follows the data object.
  DistServer dist(Plain(Config(
      R"([["PEER_IP", "192.0.2.1"], ["First", "1"]])",
      ObjectJson("VVDB", "040", "data") + R"(, {"type": "KZOR", "firmware": "00000000", )"
                                          R"("version": "00000000000000000000", )"
                                          R"("data": "PEER_IP=192.0.2.2|Second=2\r\n\r\n"})")));
  update::ZRVDownload exchange(update::MakeSignedResponse);
  std::error_code ec;
  exchange.Download("127.0.0.1", dist.port(), ec);
  ASSERT_FALSE(ec) << ec.message() << "\n" << LogText();
  EXPECT_EQ(exchange.ResponseParams().Value("PEER_IP"), "192.0.2.2");
  EXPECT_EQ(exchange.ResponseParams().Value("Second"), "2");
  EXPECT_EQ(exchange.ResponseParams().Value("First"), "");
  ASSERT_EQ(exchange.ResponseObjects().size(), 1u);
  EXPECT_EQ(test_support::PlainData(*exchange.ResponseObjects()[0]), "data");
  EXPECT_TRUE(Logged(4, "zrv", "Ignored response parameter objects before the last: 1"))
      << LogText();
}

// The text of each parameter object is let go as the next begins: when the last fails to unpack,
// no text is left to read, and the response is taken as one without parameters.
TEST_F(ZRVExchange, ALastParameterObjectThatFailsLeavesNoParameters) {
  DistServer dist(Plain(Config(
      R"([["PEER_IP", "192.0.2.1"]])",
      ObjectJson("VVDB", "040", "data") + R"(, {"type": "KZOR", "firmware": "00000000", )"
                                          R"("version": "00000000000000000000", )"
                                          R"("bad_data_checksum": true, )"
                                          R"("data": "PEER_IP=192.0.2.2\r\n\r\n"})")));
  update::ZRVDownload exchange(update::MakeSignedResponse);
  std::error_code ec;
  exchange.Download("127.0.0.1", dist.port(), ec);
  ASSERT_FALSE(ec) << ec.message() << "\n" << LogText();
  EXPECT_EQ(exchange.ResponseParams().Text(), update::kzo::Params().Text()) << LogText();
  ASSERT_EQ(exchange.ResponseObjects().size(), 1u);
  EXPECT_EQ(test_support::PlainData(*exchange.ResponseObjects()[0]), "data");
  EXPECT_TRUE(Logged(kError, "package_reader", "Failed to unpack object: object data does not match the data checksum"))
      << LogText();
  EXPECT_TRUE(Logged(4, "zrv", "Ignored response parameter objects before the last: 1"))
      << LogText();
}

// Parameter objects that only the last of counts are not read one by one: each past the pair
// bound would otherwise add a line of its own, whatever the bound on lines per object.
TEST_F(ZRVExchange, ManyParameterObjectsCostOneLine) {
  std::string pairs;
  for (int i = 0; i < 65; ++i) pairs += (i ? "|k" : "k") + std::to_string(i) + "=v";
  std::string objects = ObjectJson("VVDB", "040", "data");
  constexpr int kObjects = 200;
  for (int i = 0; i < kObjects; ++i) {
    objects += R"(, {"type": "KZOR", "firmware": "00000000", )"
               R"("version": "00000000000000000000", "data": ")" +
               pairs + R"(\r\n\r\n"})";
  }
  DistServer dist(Plain(Config("null", objects)));
  update::ZRVDownload exchange(update::MakeSignedResponse);
  std::error_code ec;
  exchange.Download("127.0.0.1", dist.port(), ec);
  ASSERT_FALSE(ec) << ec.message() << "\n" << LogText();
  EXPECT_EQ(exchange.ResponseParams().Value("k63"), "v");
  int warnings = 0;
  for (const auto& line : test_support::LoggedLines()) warnings += line.level == 4;
  EXPECT_EQ(warnings, 2) << LogText();
  EXPECT_TRUE(Logged(4, "zrv",
                     "Ignored response parameter objects before the last: " +
                         std::to_string(kObjects - 1)))
      << LogText();
}

TEST_F(ZRVExchange, ObjectsByIdKeepResponseOrderAndShareTheObjects) {
  DistServer dist(Plain(Config("null", ObjectJson("VVDB", "040", "first") + ", " +
                                           ObjectJson("VVEN", "041", "engine") + ", " +
                                           ObjectJson("VVDB", "040", "second") + ", " +
                                           ObjectJson("VVDB", "040", ""))));
  update::ZRVDownload exchange(update::MakeSignedResponse);
  std::error_code ec;
  exchange.Download("127.0.0.1", dist.port(), ec);
  ASSERT_FALSE(ec) << ec.message() << "\n" << LogText();
  const auto all = exchange.ResponseObjects();
  ASSERT_EQ(all.size(), 4u);
  const auto same = exchange.ResponseObjects("07002000VVDB04000");
  ASSERT_EQ(same.size(), 3u);
  EXPECT_EQ(same[0], all[0]);
  EXPECT_EQ(same[1], all[2]);
  EXPECT_EQ(same[2], all[3]);
  EXPECT_EQ(test_support::PlainData(*same[2]), "");
  EXPECT_EQ(exchange.ResponseObjects("07002000VVEN04100").size(), 1u);
  EXPECT_TRUE(exchange.ResponseObjects("07002000VVDB04001").empty());
  EXPECT_TRUE(exchange.ResponseObjects("").empty());
}

// The spools of the work area: none is left once an attempt has ended in failure.
std::vector<std::string> Spools() {
  std::vector<std::string> found;
  for (const auto& entry :
       std::filesystem::directory_iterator(update::component::WorkDirRoot())) {
    if (entry.path().filename().string().rfind("spool-", 0) == 0) {
      found.push_back(entry.path().string());
    }
  }
  return found;
}

// A read that fails after a bad object header: the read's failure is what is logged, nothing
// of what the package said of its objects, and the attempt's spool is gone.
TEST_F(ZRVExchange, ReadErrorAfterABadObjectHeaderLogsOnlyTheReadError) {
  DistServer::Options o = Plain(
      R"({"fault": "close_early", "objects": [)" +
      test_support::ObjectJson("VVDB", "07002000", "040", R"("data": "x", "bad_header_checksum": true)") +
      ", " + test_support::ObjectJson("VVDB", "07002000", "040", R"("data_size": 4194304)") + "]}");
  DistServer dist(o);
  update::ZRVDownload exchange(update::MakeSignedResponse);
  std::error_code ec;
  exchange.Download("127.0.0.1", dist.port(), ec);
  ASSERT_TRUE(ec) << LogText();
  EXPECT_TRUE(Logged(kError, "zrv", "Failed to read from remote server: " + ec.message()))
      << LogText();
  for (const auto& line : LoggedLines()) {
    EXPECT_EQ(line.message.find("object"), std::string::npos) << line.message;
  }
  EXPECT_TRUE(Spools().empty());
  EXPECT_TRUE(exchange.ResponseObjects().empty());
}

// A large object followed by a parameter object that does not parse: the package fails after
// its data was spooled. The component's work directory is left as it was, the spool goes, and
// the next server's answer comes into a spool of its own.
TEST_F(ZRVExchange, LateFailureLeavesTheWorkDirectoryAndTheNextServerGetsAFreshSpool) {
  const auto work = update::component::WorkDirRoot() / "07002000VVDB04000";
  std::filesystem::create_directories(work);
  { std::ofstream(work / "vir_high", std::ios::binary) << "staged before"; }
  // The peer makes the large object before the exchange: made while the client waits, on a
  // loaded machine it takes longer than the client gives the reply's header.
  DistServer bad(Plain(
      R"({"prebuild": true, "params": null, "objects": [)" +
      test_support::ObjectJson("VVDB", "07002000", "040", R"("data_size": 67108864)") +
      R"(, {"type": "KZOR", "firmware": "00000000", "version": "00000000000000000000", )"
      R"("data": "PEER_IP=192.0.2.2|no closing line"}]})"));
  ASSERT_TRUE(test_support::WaitForFile(bad.dir() + "/built", std::chrono::minutes(10)));
  update::ZRVDownload exchange(update::MakeSignedResponse);
  std::error_code ec;
  exchange.Download("127.0.0.1", bad.port(), ec);
  ASSERT_EQ(ec, update::kzo::error::Code::missing_params_ending) << ec.message() << "\n" << LogText();
  EXPECT_TRUE(Spools().empty());
  std::ifstream staged(work / "vir_high", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(staged), {}), "staged before");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(work), {}), 1);

  DistServer good(Plain(Config("null", ObjectJson("VVDB", "040", "from the next server"))));
  exchange.Download("127.0.0.1", good.port(), ec);
  ASSERT_FALSE(ec) << ec.message() << "\n" << LogText();
  ASSERT_EQ(exchange.ResponseObjects().size(), 1u);
  const std::string file = exchange.ResponseObjects()[0]->DataFile();
  ASSERT_EQ(Spools().size(), 1u);
  EXPECT_EQ(std::filesystem::path(file).parent_path().string(), Spools()[0]);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(Spools()[0]), {}), 1);
  EXPECT_EQ(test_support::PlainData(*exchange.ResponseObjects()[0]), "from the next server");
  std::filesystem::remove_all(work);
}

TEST_F(ZRVExchange, EmptyHostIsRefusedWithoutConnecting) {
  // A server on this machine would answer if the empty name were resolved.
  DistServer dist(Plain("{}"));
  update::ZRVDownload exchange(update::MakeSignedResponse);
  std::error_code ec;
  exchange.Download("", dist.port(), ec);
  EXPECT_EQ(ec, std::make_error_code(std::errc::invalid_argument));
  EXPECT_TRUE(Logged(kInfo, "zrv", "Trying server: :" + dist.port())) << LogText();
  EXPECT_TRUE(Logged(kError, "zrv", "Failed to connect: " + ec.message())) << LogText();
  for (const auto& line : test_support::LoggedLines()) {
    EXPECT_EQ(line.message.find("Request params"), std::string::npos) << LogText();
  }
  // The peer saw nothing: a good exchange afterwards is its first request.
  exchange.Download("127.0.0.1", dist.port(), ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_FALSE(dist.RequestJson(1).empty());
  EXPECT_NE(access((dist.dir() + "/request-2.json").c_str(), F_OK), 0);
}

// The exchange judges a response by the gates of the maker it is handed, each attempt's own:
// a package without a signature object, which the signed response refuses, passes gates that
// take everything, and they are asked in the exchange's order, the parameter object included.
TEST_F(ZRVExchange, HandedGatesJudgeTheResponse) {
  DistServer dist(Plain(R"({"unsigned": true, "params": [["Answer", "42"]], "objects": [)" +
                        ObjectJson("VVDB", "040", "unsigned data") + "]}"));
  {
    SCOPED_TRACE("handed gates");
    std::vector<std::string> calls;
    int made = 0;
    update::ZRVDownload exchange([&calls, &made] {
      ++made;
      return std::make_unique<test_support::NotingGates>(calls);
    });
    std::error_code ec;
    exchange.Download("127.0.0.1", dist.port(), ec);
    ASSERT_FALSE(ec) << ec.message() << "\n" << LogText();
    ASSERT_EQ(exchange.ResponseObjects().size(), 1u);
    EXPECT_EQ(test_support::PlainData(*exchange.ResponseObjects()[0]), "unsigned data");
    EXPECT_EQ(exchange.ResponseParams().Value("Answer"), "42");
    EXPECT_EQ(made, 1);
    const std::vector<std::string> expected = {
        "Start /opt/velkarin/root.envelope /var/lib/velkarin/trust.json",
        "SetObjectPlaces " + update::component::WorkDirRoot().string(),
        "HeadLength",
        "JudgeHead",
        "Admit KZOR",
        "Admit VVDB",
        "JudgeUnpacked 2",
        "JudgeParameters Answer=42\r\n\r\n",
        "Keep",
    };
    EXPECT_EQ(calls, expected);
    const std::string request = dist.RequestJson(1);
    EXPECT_NE(request.find(R"(["Nonce", "noted-nonce"])"), std::string::npos) << request;
    EXPECT_NE(request.find(R"(["RootVersion", "7"])"), std::string::npos) << request;
  }
  {
    SCOPED_TRACE("the signed response's");
    test_support::ClearLog();
    update::ZRVDownload exchange(update::MakeSignedResponse);
    std::error_code ec;
    exchange.Download("127.0.0.1", dist.port(), ec);
    EXPECT_EQ(ec, update::trust::error::make_error_code(update::trust::error::Code::no_envelope))
        << LogText();
    EXPECT_TRUE(exchange.ResponseObjects().empty());
  }
}

TEST_F(ZRVExchange, FailedStepsLogTheirLines) {
  const std::string refused = std::make_error_code(std::errc::connection_refused).message();
  {
    SCOPED_TRACE("connect");
    // A port that was just free: nothing listens there.
    std::string port;
    {
      test_support::RawPeer closed([](asio::ip::tcp::socket&) {});
      port = closed.port();
    }
    update::ZRVDownload exchange(update::MakeSignedResponse);
    std::error_code ec;
    exchange.Download("127.0.0.1", port, ec);
    EXPECT_TRUE(ec);
    EXPECT_TRUE(Logged(kError, "zrv", "Failed to connect: " + ec.message())) << LogText();
    for (const auto& line : test_support::LoggedLines()) {
      EXPECT_EQ(line.message.find("Request params"), std::string::npos) << LogText();
    }
  }
  {
    SCOPED_TRACE("write");
    test_support::ClearLog();
    // The peer reads nothing and then resets the connection, while a request too large for the
    // socket buffers is still being written.
    test_support::RawPeer resetting([](asio::ip::tcp::socket& socket) {
      usleep(300000);
      ::linger hard{1, 0};
      setsockopt(socket.native_handle(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
      std::error_code ignored;
      socket.close(ignored);
    });
    update::ZRVDownload exchange(update::MakeSignedResponse);
    exchange.AddRequestParam("Filler", std::string(32u << 20, 'f'));
    std::error_code ec;
    exchange.Download("127.0.0.1", resetting.port(), ec);
    EXPECT_TRUE(ec);
    EXPECT_TRUE(Logged(kError, "zrv", "Failed to write to remote server: " + ec.message()))
        << LogText();
  }
  {
    SCOPED_TRACE("read");
    test_support::ClearLog();
    // The peer takes the whole request and closes without a word.
    test_support::RawPeer silent([](asio::ip::tcp::socket& socket) {
      test_support::ReadHTTPRequest(socket);
      std::error_code ignored;
      socket.close(ignored);
    });
    update::ZRVDownload exchange(update::MakeSignedResponse);
    std::error_code ec;
    exchange.Download("127.0.0.1", silent.port(), ec);
    EXPECT_TRUE(ec);
    EXPECT_TRUE(Logged(kError, "zrv", "Failed to read from remote server: " + ec.message()))
        << LogText();
    EXPECT_TRUE(exchange.ResponseObjects().empty());
  }
}

// Which transport the switches choose, seen from a peer that speaks only one of them: a TLS peer
// that staples no OCSP answer accepts the exchange only when none is asked for.
TEST_F(ZRVExchange, SwitchesChooseTheTransportAndHandOnOCSP) {
  const std::string client_ca = test_support::BinaryDir() + "/credentials/client-ca.pem";
  if (access(client_ca.c_str(), R_OK) != 0) GTEST_SKIP() << "no client CA for this build";
  const std::string pki = "/tmp/zrv-pki";
  ASSERT_EQ(test_support::Shell("'" + test_support::SourceDir() +
                                  "/tests/update/make_pki.sh' " + pki +
                                  " '/O=Velkarin Test/CN=Legacy ZRV CA 0' >/dev/null"),
            0);
  // The test root joins the system CA bundle, inside the sandbox only.
  ASSERT_EQ(test_support::Shell("mkdir -p /etc/ssl/certs && cat " + pki +
                                  "/root.pem >> /etc/ssl/certs/ca-certificates.crt"),
            0);
  DistServer::Options tls;
  tls.tls = true;
  tls.cert = pki + "/server-chain.pem";
  tls.key = pki + "/server.key";
  tls.client_ca = client_ca;
  tls.config_json = Config(R"([["PEER_IP", "192.0.2.9"]])", ObjectJson("VVDB", "040", "x"));
  DistServer tls_dist(tls);
  DistServer plain_dist(Plain(tls.config_json));

  struct Case {
    bool use_tls, use_ocsp;
    const DistServer& peer;
    bool ok;
  };
  const Case cases[] = {
      {.use_tls = true, .use_ocsp = false, .peer = tls_dist, .ok = true},
      // OCSP asked for, none stapled.
      {.use_tls = true, .use_ocsp = true, .peer = tls_dist, .ok = false},
      // Plain HTTP whatever the OCSP switch says.
      {.use_tls = false, .use_ocsp = true, .peer = plain_dist, .ok = true},
      // Plain HTTP to a TLS peer.
      {.use_tls = false, .use_ocsp = false, .peer = tls_dist, .ok = false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("tls ") + (c.use_tls ? "on" : "off") + ", ocsp " +
                 (c.use_ocsp ? "on" : "off"));
    test_support::ClearLog();
    update::ZRVDownload exchange(update::MakeSignedResponse);
    exchange.SetNetwork({c.use_tls, c.use_ocsp});
    std::error_code ec;
    exchange.Download("127.0.0.1", c.peer.port(), ec);
    EXPECT_EQ(!ec, c.ok) << ec.message() << "\n" << LogText();
    if (c.ok) {
      EXPECT_EQ(exchange.ResponseParams().Value("PEER_IP"), "192.0.2.9");
    }
    if (c.use_tls && !c.ok) {
      EXPECT_TRUE(Logged(kError, "zrv", "Failed to connect: " + ec.message())) << LogText();
    }
  }
}

// Without the legacy provider there is no DES, so no request package can be made: the exchange
// fails after connecting, with its own line. Run in a child process, which loads no provider.
TEST(ZRVNoCipher, PackFailureIsLogged) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        if (update::CipherPtr(EVP_CIPHER_fetch(nullptr, "DES-CBC", nullptr)) != nullptr) {
          exit(0);  // DES without the legacy provider here: nothing to show
        }
        std::error_code ec;
        {
          // Stopped before exit(), which would leave the peer holding the child's output open.
          DistServer dist(Plain("{}"));
          update::ZRVDownload exchange(update::MakeSignedResponse);
          exchange.Download("127.0.0.1", dist.port(), ec);
        }
        const bool logged = Logged(kError, "zrv", "Failed to get package data: " + ec.message());
        bool wrote = false;
        for (const auto& line : test_support::LoggedLines()) {
          if (line.message.find("Failed to write") != std::string::npos) wrote = true;
        }
        if (!ec || !logged || wrote) fprintf(stderr, "%s", LogText().c_str());
        exit(ec && logged && !wrote ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
