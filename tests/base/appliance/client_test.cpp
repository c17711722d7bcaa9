// Connections, logins and requests of the appliance-transfer client against the scripted
// appliance (tests/peers/appliance/appliance_peer.py), plain and over TLS.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "support/appliance_peer.h"
#include "wdxr_client.h"

namespace {

using namespace test_support;
using test_support::UnhexBytes;

const char* kDir = "/tmp/appliance_tls";

// A TCP socket bound to a free loopback port, its address in `a`; -1 on failure.
int BindLoopback(sockaddr_in* a) {
  // The address is zeroed, so its port is 0 and bind takes any free port. getsockname then writes
  // the chosen port back into `a`.
  int s = socket(AF_INET, SOCK_STREAM, 0);
  *a = sockaddr_in{};
  a->sin_family = AF_INET;
  a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof *a;
  if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(a), sizeof *a) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(a), &len) != 0) {
    // On failure the socket is closed, so the caller gets only -1.
    if (s >= 0) close(s);
    return -1;
  }
  return s;
}

// Each test gets a fresh context whose socket is -1; TearDown closes it whether the test passed or
// not.
class WdxrClient : public ::testing::Test {
 protected:
  // Both certificates name appliance.test. Only the good one is issued by the built-in CA, and it
  // also carries the loopback address.
  static void SetUpTestSuite() {
    const std::string d = kDir;
    // An appliance certificate issued by the built-in CA, and one that chains to nothing we trust.
    ASSERT_TRUE(Sh("mkdir -p " + d + " && printf 'subjectAltName=DNS:appliance.test,IP:127.0.0.1\\n' > " + d +
                   "/san.ext"));
    ASSERT_TRUE(IssueByBuiltInCa(d, "good", "appliance.test", "san.ext"));
    ASSERT_TRUE(Sh("cd " + d + " && openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=appliance.test -days 30 "
                   "-addext subjectAltName=DNS:appliance.test -keyout rogue.key -out rogue.pem 2>/dev/null"));
  }

  void SetUp() override {
    // The context is value-initialised, which would give it descriptor 0. Setting -1 marks it as
    // holding no socket.
    ctx_.reset(new wdxr_ctx{});
    ctx_->sock = -1;
  }
  void TearDown() override { wdxr_close_client(ctx_.get()); }

  // The address goes in network byte order and the port in host order, as the callers pass
  // peer.port() and ntohs(...) here. The timeout is 5.
  static wdxr_conn_params Params(uint16_t port, uint8_t tls = 0, uint16_t flags = 0) {
    wdxr_conn_params p{};
    p.addr = htonl(INADDR_LOOPBACK);
    p.port = port;
    p.timeout = 5;
    p.tls = tls;
    p.flags = flags;
    return p;
  }
  // A plain connection and login to the peer.
  void ConnectPlain(AppliancePeer& peer) {
    ASSERT_NE(peer.port(), 0);
    wdxr_conn_params p = Params(peer.port());
    ASSERT_EQ(wdxr_velkarin_connect(ctx_.get(), &p), 0);
  }

  // A quarantine removal over a plain connection to a peer playing script fails with err.
  void ExpectRemovalFails(const std::string& script, int err) {
    AppliancePeer peer(script);
    ASSERT_NO_FATAL_FAILURE(ConnectPlain(peer));
    EXPECT_EQ(wdxr_send_quar_remove(ctx_.get(), 1), -1);
    EXPECT_EQ(ctx_->last_err, err);
  }
  static TlsFiles Good() {
    return {std::string(kDir) + "/good.pem", std::string(kDir) + "/good.key", CredDir() + "/ca.pem", ""};
  }

  std::unique_ptr<wdxr_ctx> ctx_;
};

TEST_F(WdxrClient, NullArgumentsAndClosingAnIdleContext) {
  wdxr_conn_params p = Params(1);
  // A null context or null parameters give -111 for one connect function and -1 for the other.
  EXPECT_EQ(wdxr_velkarin_connect(nullptr, &p), -111);
  EXPECT_EQ(wdxr_velkarin_connect(ctx_.get(), nullptr), -111);
  EXPECT_EQ(wdxr_barrowen_connect(nullptr, &p), -1);
  // connected is set by hand, with no socket behind it. Closing must still succeed and reset both
  // fields.
  ctx_->connected = 1;
  EXPECT_EQ(wdxr_close_client(ctx_.get()), 0);
  EXPECT_EQ(ctx_->connected, 0);
  EXPECT_EQ(ctx_->sock, -1);
}

TEST_F(WdxrClient, RefusedConnectIsAnError) {
  // A free port: bound, learnt, closed.
  sockaddr_in a{};
  int s = BindLoopback(&a);
  ASSERT_GE(s, 0);
  // The port is closed before use, so nothing listens on it and the connect is refused.
  close(s);
  for (uint8_t tls : {0, 1}) {
    wdxr_conn_params p = Params(ntohs(a.sin_port), tls);
    EXPECT_EQ(wdxr_velkarin_connect(ctx_.get(), &p), -1) << int(tls);
    EXPECT_EQ(ctx_->connected, 0);
    EXPECT_EQ(ctx_->sock, -1);
    // Either error code is accepted. errno is checked only for the plain connect, since the TLS
    // one may report through SSL instead.
    EXPECT_TRUE(ctx_->last_err == WDXR_ERR_SYSCALL || ctx_->last_err == WDXR_ERR_SSL) << ctx_->last_err;
    if (tls == 0) {
      EXPECT_EQ(errno, ECONNREFUSED);
    }
    // Closing between the two rounds makes the TLS attempt start from a clean context.
    EXPECT_EQ(wdxr_close_client(ctx_.get()), 0);
  }
}

TEST_F(WdxrClient, ConnectTimesOutWhenTheHandshakeNeverCompletes) {
  // A listener whose accept queue is full drops the SYN: the connect stays pending.
  sockaddr_in a{};
  int l = BindLoopback(&a);
  ASSERT_GE(l, 0);
  // With a backlog of 0 and four pending connects, the queue is full, so the client's SYN gets no
  // answer.
  ASSERT_EQ(listen(l, 0), 0);
  int fill[4];
  for (int& f : fill) {
    f = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    connect(f, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  // The short sleep gives the filler connects time to occupy the queue before the client tries.
  usleep(100000);
  wdxr_conn_params p = Params(ntohs(a.sin_port));
  p.timeout = 1;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(wdxr_velkarin_connect(ctx_.get(), &p), -1);
  EXPECT_EQ(ctx_->last_err, WDXR_ERR_TIMEOUT);
  // At least 900 ms against a 1 s timeout shows the connect waited for the timeout instead of
  // failing at once.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
  for (int f : fill) close(f);
  close(l);
}

TEST_F(WdxrClient, LoginPacketHoldsItsOptionsInOrder) {
  // The peer answers the two logins with 0 and 5, in that order.
  AppliancePeer peer(R"([{"recv": {}}, {"ack": 0}, {"recv": {}}, {"ack": 5}])");
  ASSERT_NE(peer.port(), 0);
  wdxr_conn_params p = Params(peer.port());
  snprintf(p.device_name, sizeof p.device_name, "%s", "dev-01");
  ASSERT_EQ(wdxr_velkarin_connect(ctx_.get(), &p), 0);
  EXPECT_EQ(ctx_->connected, 1);
  uint32_t before = uint32_t(time(nullptr));
  EXPECT_EQ(wdxr_login(ctx_.get(), "admin", 5, "secret", 6), 0);
  const char* saved = nCfg_hostname;
  // With the host name emptied, the second login must leave out its option. The name is restored
  // at once so later tests see it.
  nCfg_hostname = "";
  EXPECT_EQ(wdxr_login(ctx_.get(), "admin", 5, "wrong", 5), -1);
  nCfg_hostname = saved;
  EXPECT_EQ(ctx_->last_err, WDXR_ERR_ACK_NUM);
  EXPECT_EQ(ctx_->last_ack, 5);
  // An answer of 5 fails the login with WDXR_ERR_ACK_NUM, and its text is "Invalid password".
  EXPECT_STREQ(wdxr_get_ack_number_str(unsigned(ctx_->last_ack)), "Invalid password");
  wdxr_close_client(ctx_.get());

  auto log = peer.Log();
  ASSERT_EQ(log.size(), 2u);
  const auto& first = log[0];
  EXPECT_EQ(first["type"].GetInt(), 2);
  EXPECT_EQ(first["seq"].GetInt(), 1);
  EXPECT_EQ(first["version"].GetInt(), 1);
  const auto& o = first["opts"];
  ASSERT_EQ(o.Size(), 5u);
  // The options come in a fixed order: user, password, host name, time zone, then the time stamp.
  EXPECT_EQ(o[0][0].GetInt(), 3);
  EXPECT_EQ(std::string(o[0][1].GetString()), Hex(std::string("admin")));
  EXPECT_EQ(o[1][0].GetInt(), 4);
  EXPECT_EQ(std::string(o[1][1].GetString()), Hex(std::string("secret")));
  EXPECT_EQ(o[2][0].GetInt(), 29);
  EXPECT_EQ(std::string(o[2][1].GetString()), Hex(std::string("vlk_test")));
  EXPECT_EQ(o[3][0].GetInt(), 32);
  EXPECT_EQ(std::string(o[3][1].GetString()), Hex(std::string("UTC")));
  EXPECT_EQ(o[4][0].GetInt(), 31);
  auto stamp = UnhexBytes(o[4][1].GetString());
  ASSERT_EQ(stamp.size(), 8u);
  // The stamp's first four bytes are the seconds, most significant byte first, and its last four
  // are zero. The value must fall within 5 s of the login.
  uint32_t t = uint32_t(stamp[0]) << 24 | uint32_t(stamp[1]) << 16 | uint32_t(stamp[2]) << 8 | stamp[3];
  EXPECT_GE(t, before);
  EXPECT_LE(t, before + 5);
  EXPECT_EQ(stamp[4] | stamp[5] | stamp[6] | stamp[7], 0);
  // Without a host name the option is left out.
  EXPECT_EQ(log[1]["seq"].GetInt(), 2);
  // The second login has seq 2 and four options. Option 29 is gone, so the time zone moves up to
  // index 2.
  ASSERT_EQ(log[1]["opts"].Size(), 4u);
  EXPECT_EQ(log[1]["opts"][2][0].GetInt(), 32);
}

TEST_F(WdxrClient, FirewallApplianceLoginDecryptsAndVerifiesAtThePeer) {
  AppliancePeer peer(R"([{"recv": {}}, {"ack": 0}])");
  ASSERT_NE(peer.port(), 0);
  wdxr_conn_params p = Params(peer.port());
  // 30 characters stay whole in the context; the login takes the first 19.
  snprintf(p.device_name, sizeof p.device_name, "%s", "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123");
  ASSERT_EQ(wdxr_barrowen_connect(ctx_.get(), &p), 0);
  EXPECT_STREQ(ctx_->device_name, "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123");
  uint32_t before = uint32_t(time(nullptr));
  EXPECT_EQ(wdxr_login_barrowen(ctx_.get()), 0);
  wdxr_close_client(ctx_.get());
  auto log = peer.Log();
  ASSERT_EQ(log.size(), 1u);
  const auto& login = log[0]["login"];
  // These lengths and the verified MAC are what the peer measured on the login it decrypted.
  EXPECT_EQ(login["user_len"].GetInt(), 32);
  EXPECT_EQ(login["mac_len"].GetInt(), 20);
  EXPECT_TRUE(login["mac_ok"].GetBool());
  ASSERT_TRUE(login.HasMember("device"));
  EXPECT_EQ(login["block_len"].GetInt(), 28);
  EXPECT_STREQ(login["device"].GetString(), "ABCDEFGHIJKLMNOPQRS");
  EXPECT_STREQ(login["ip"].GetString(), "127.0.0.1");
  EXPECT_GE(login["time"].GetUint(), before);
  EXPECT_LE(login["time"].GetUint(), before + 5);
}

TEST_F(WdxrClient, ScrambledConnectionBothWays) {
  // The peer answers each request only after reading it: a packet that follows another on the
  // wire before it was asked for would arrive in the same read.
  AppliancePeer peer(R"([{"recv": {}}, {"send": {"type": 1, "opts": [[62, "6f6b00"]], "scramble": true}},
               {"recv": {}}, {"send": {"type": 1, "opts": [[62, "6f6b00"]]}}])");
  ASSERT_NE(peer.port(), 0);
  // Flag 1 asks for scrambling, and the context reports it is on once connected.
  wdxr_conn_params p = Params(peer.port(), 0, 1);
  ASSERT_EQ(wdxr_velkarin_connect(ctx_.get(), &p), 0);
  EXPECT_EQ(ctx_->scrambling, 1);
  wdxr_start_packet(ctx_.get(), 36);
  wdxr_add_opt_string(ctx_.get(), 62, "sig");
  std::string blob(600, 'q');
  // A 600-byte option makes the scrambled request longer than a short packet.
  wdxr_add_opt_data_from_mem(ctx_.get(), blob.data(), uint32_t(blob.size()));
  wdxr_end_packet(ctx_.get());
  ASSERT_EQ(wdxr_send_packet(ctx_.get()), 0);
  ASSERT_EQ(wdxr_recv_packet(ctx_.get(), 5000), 0);
  wdxr_opt* o = wdxr_get_next_opt(ctx_->buf, nullptr);
  ASSERT_NE(o, nullptr);
  EXPECT_STREQ(reinterpret_cast<char*>(wdxr_opt_data(o)), "ok");
  // A plain packet on a scrambled connection is refused.
  wdxr_start_packet(ctx_.get(), 36);
  wdxr_add_opt_string(ctx_.get(), 62, "again");
  wdxr_end_packet(ctx_.get());
  ASSERT_EQ(wdxr_send_packet(ctx_.get()), 0);
  // The peer's second answer is sent unscrambled, so on a scrambled connection the client refuses
  // it with WDXR_ERR_ENCODING.
  EXPECT_EQ(wdxr_recv_packet(ctx_.get(), 5000), -1);
  EXPECT_EQ(ctx_->last_err, WDXR_ERR_ENCODING);
  wdxr_close_client(ctx_.get());
  auto log = peer.Log();
  ASSERT_GE(log.size(), 1u);
  EXPECT_TRUE(log[0]["scrambled"].GetBool());
  EXPECT_EQ(log[0]["type"].GetInt(), 36);
  ASSERT_EQ(log[0]["opts"].Size(), 2u);
  EXPECT_EQ(std::string(log[0]["opts"][0][1].GetString()), "73696700");
  // The peer unscrambled the request and found both options intact, including all 600 bytes of the
  // blob.
  EXPECT_EQ(std::string(log[0]["opts"][1][1].GetString()), Hex(blob));
}

TEST_F(WdxrClient, ListIterationFollowsChunks) {
  // Two items, a chunked continuation with one more, then the end (chunk state 2).
  AppliancePeer peer(R"([{"recv": {}},
               {"send": {"type": 1, "flags": 1, "opts": [[5, "616c706861"], [5, "62657461"]]}},
               {"recv": {}},
               {"send": {"type": 1, "flags": 2, "opts": [[5, "67616d6d61"]]}},
               {"recv": {}}])");
  ASSERT_NO_FATAL_FAILURE(ConnectPlain(peer));
  wdxr_list_iter it;
  ASSERT_EQ(wdxr_list_iter_init(ctx_.get(), &it), 0);
  char item[16];
  std::vector<std::string> items;
  int rc;
  while ((rc = wdxr_list_iter_next(&it, item, sizeof item)) == 1) items.push_back(item);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(wdxr_list_iter_next(&it, item, sizeof item), 0);  // the end stays the end
  EXPECT_EQ(items, (std::vector<std::string>{"alpha", "beta", "gamma"}));
  wdxr_close_client(ctx_.get());
  auto log = peer.Log();
  // Three packets arrive: the list request of type 3 with no options, then one type-1 packet after
  // each chunk, each carrying the same option.
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0]["type"].GetInt(), 3);
  EXPECT_EQ(log[0]["opts"].Size(), 0u);
  for (int i : {1, 2}) {
    EXPECT_EQ(log[i]["type"].GetInt(), 1);
    EXPECT_EQ(log[i]["opts"][0][0].GetInt(), 1);
    EXPECT_EQ(std::string(log[i]["opts"][0][1].GetString()), "00004f4b");
  }
}

TEST_F(WdxrClient, ListItemsThatDoNotFitOrHoldNulAreRefused) {
  struct Case {
    const char* name;
    const char* item_hex;
    int err;
  };
  // The "too long" item is 17 bytes (34 hex digits), which cannot fit with its NUL in the 16-byte
  // buffer. An empty item and one with an embedded NUL are both refused as too short.
  for (Case k : {Case{"too long", "3132333435363738393031323334353637", WDXR_ERR_OVERFLOW},
                 Case{"empty", "", WDXR_ERR_PKT_TOO_SHORT}, Case{"NUL inside", "610062", WDXR_ERR_PKT_TOO_SHORT}}) {
    AppliancePeer peer(std::string(R"([{"recv": {}}, {"send": {"type": 1, "opts": [[5, ")") + k.item_hex + R"("]]}}])");
    ASSERT_NO_FATAL_FAILURE(ConnectPlain(peer));
    wdxr_list_iter it;
    ASSERT_EQ(wdxr_list_iter_init(ctx_.get(), &it), 0);
    char item[16];
    EXPECT_EQ(wdxr_list_iter_next(&it, item, sizeof item), -1) << k.name;
    EXPECT_EQ(ctx_->last_err, k.err) << k.name;
    wdxr_close_client(ctx_.get());
  }
}

TEST_F(WdxrClient, QuarantineRemovalAndHaInfo) {
  AppliancePeer peer(R"([{"recv": {}}, {"ack": 0}, {"recv": {}}, {"ack": 7}, {"recv": {}}, {"ack": 0}])");
  ASSERT_NO_FATAL_FAILURE(ConnectPlain(peer));
  // The peer acknowledges the first removal with 0 and the second with 7. The client records 7 as
  // last_ack and fails with WDXR_ERR_ACK_NUM.
  EXPECT_EQ(wdxr_send_quar_remove(ctx_.get(), 0xdeadbeef12ULL), 0);
  EXPECT_EQ(wdxr_send_quar_remove(ctx_.get(), 1), -1);
  EXPECT_EQ(ctx_->last_err, WDXR_ERR_ACK_NUM);
  EXPECT_EQ(ctx_->last_ack, 7);
  auto info = std::make_unique<wdxr_hainfo>();
  info->member_count = 0;
  EXPECT_EQ(wdxr_send_hainfo(ctx_.get(), info.get()), 0);
  wdxr_close_client(ctx_.get());
  auto log = peer.Log();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0]["type"].GetInt(), 6);
  EXPECT_EQ(log[0]["opts"][0][0].GetInt(), 5);
  // The 64-bit id is sent as the text of its lower-case hex digits, "deadbeef12".
  EXPECT_EQ(std::string(log[0]["opts"][0][1].GetString()), Hex(std::string("deadbeef12")));
  EXPECT_EQ(log[2]["type"].GetInt(), 252);
  EXPECT_EQ(log[2]["opts"][0][2].GetInt(), 996);
}

TEST_F(WdxrClient, OversizedAnswerIsRefusedWithoutReadingOn) {
  // The header announces 70000 bytes, and the client fails with WDXR_ERR_PKT_TOO_LONG without
  // reading the rest.
  ExpectRemovalFails(R"([{"recv": {}}, {"send": {"type": 1, "length": 70000, "opts": [[1, "0000"]]}}])",
                     WDXR_ERR_PKT_TOO_LONG);
}

TEST_F(WdxrClient, PeerClosingMidPacket) {
  // The peer sends only part of a packet and then closes, so the read ends with
  // WDXR_ERR_PEER_CLOSED.
  ExpectRemovalFails(R"([{"recv": {}}, {"raw": "01000100000000010000006401000000"}, {"close": {}}])",
                     WDXR_ERR_PEER_CLOSED);
}

TEST_F(WdxrClient, TlsWithBuiltInCredentials) {
  AppliancePeer peer(R"([{"recv": {}}, {"ack": 0}])", Good());
  ASSERT_NE(peer.port(), 0);
  wdxr_conn_params p = Params(peer.port(), 1);
  ASSERT_EQ(wdxr_velkarin_connect(ctx_.get(), &p), 0);
  EXPECT_NE(ctx_->ssl, nullptr);
  EXPECT_EQ(wdxr_send_quar_remove(ctx_.get(), 0x42), 0) << ctx_->last_err << " " << strerror(errno);
  EXPECT_EQ(wdxr_close_client(ctx_.get()), 0);
  // Closing frees both the TLS session and its context, leaving neither pointer set.
  EXPECT_EQ(ctx_->ssl, nullptr);
  EXPECT_EQ(ctx_->ssl_ctx, nullptr);
  auto log = peer.Log();
  ASSERT_EQ(log.size(), 2u);
  // When the handshake fails, the peer's tls_error entry is printed to show why.
  ASSERT_TRUE(log[0].HasMember("client_cert")) << (log[0].HasMember("tls_error") ? log[0]["tls_error"].GetString() : "");
  EXPECT_TRUE(log[0]["client_cert"].GetBool());
  // No server name given: none indicated.
  EXPECT_TRUE(log[0]["sni"].IsNull());
  EXPECT_EQ(std::string(log[1]["opts"][0][1].GetString()), Hex(std::string("42")));
}

TEST_F(WdxrClient, TlsWithMatchingServerName) {
  AppliancePeer peer(R"([{"recv": {}}, {"ack": 0}])", Good());
  ASSERT_NE(peer.port(), 0);
  wdxr_conn_params p = Params(peer.port(), 1);
  snprintf(p.server_name, sizeof p.server_name, "%s", "appliance.test");
  ASSERT_EQ(wdxr_velkarin_connect(ctx_.get(), &p), 0);
  EXPECT_EQ(wdxr_send_quar_remove(ctx_.get(), 1), 0);
  wdxr_close_client(ctx_.get());
  // The appliance learnt the name from the handshake itself.
  auto log = peer.Log();
  ASSERT_GE(log.size(), 1u);
  ASSERT_TRUE(log[0]["sni"].IsString());
  EXPECT_STREQ(log[0]["sni"].GetString(), "appliance.test");
}

TEST_F(WdxrClient, TlsRefusesAnApplianceWeDoNotTrust) {
  struct Case {
    const char* name;
    TlsFiles files;
    const char* server_name;
  };
  const std::string d = kDir;
  // The self-signed certificate chains to no trusted CA. The good certificate does not name
  // other.test. Both must fail the handshake.
  const Case cases[] = {
      {"self-signed", {d + "/rogue.pem", d + "/rogue.key", "", ""}, ""},
      {"other name", Good(), "other.test"},
  };
  for (const Case& k : cases) {
    // The script is empty because no request is expected to get through.
    AppliancePeer peer("[]", k.files);
    ASSERT_NE(peer.port(), 0);
    wdxr_conn_params p = Params(peer.port(), 1);
    snprintf(p.server_name, sizeof p.server_name, "%s", k.server_name);
    EXPECT_EQ(wdxr_velkarin_connect(ctx_.get(), &p), -1) << k.name;
    EXPECT_EQ(ctx_->last_err, WDXR_ERR_SSL) << k.name;
    EXPECT_EQ(ctx_->connected, 0);
    EXPECT_EQ(wdxr_close_client(ctx_.get()), 0);
  }
}

// An appliance that speaks only TLS 1.0 or 1.1 is refused, even where the system's OpenSSL
// configuration allows them (this test runs under one that does); 1.2 and 1.3 are spoken.
TEST_F(WdxrClient, TlsRefusesVersionsBelow12) {
  struct Case {
    const char* version;
    bool ok;
  };
  for (const Case& k : {Case{"1.0", false}, Case{"1.1", false}, Case{"1.2", true}, Case{"1.3", true}}) {
    SCOPED_TRACE(k.version);
    TlsFiles files = Good();
    files.version = k.version;
    AppliancePeer peer(R"([{"recv": {}}, {"ack": 0}])", files);
    ASSERT_NE(peer.port(), 0);
    // The peer is set to speak only k.version. The log's tls entry, TLSv1.2 or TLSv1.3, shows
    // which version was agreed.
    wdxr_conn_params p = Params(peer.port(), 4);
    EXPECT_EQ(wdxr_velkarin_connect(ctx_.get(), &p), k.ok ? 0 : -1);
    if (k.ok) {
      EXPECT_EQ(wdxr_send_quar_remove(ctx_.get(), 1), 0);
    } else {
      EXPECT_EQ(ctx_->last_err, WDXR_ERR_SSL);
      EXPECT_EQ(ctx_->connected, 0);
    }
    EXPECT_EQ(wdxr_close_client(ctx_.get()), 0);
    const auto log = peer.Log();
    ASSERT_GE(log.size(), 1u);
    if (k.ok) {
      ASSERT_TRUE(log[0].HasMember("tls")) << k.version;
      EXPECT_EQ(std::string(log[0]["tls"].GetString()), std::string("TLSv") + k.version);
    } else {
      EXPECT_TRUE(log[0].HasMember("tls_error")) << k.version;
    }
  }
}

TEST_F(WdxrClient, TlsHandshakeToASilentPeerEndsAtTheConnectTimeOut) {
  // The peer accepts and then stays silent for 3 s, so the TLS handshake gets no answer.
  AppliancePeer peer(R"([{"sleep": 3}])");  // plain peer: accepts, never answers the handshake
  ASSERT_NE(peer.port(), 0);
  wdxr_conn_params p = Params(peer.port(), 1);
  p.timeout = 1;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(wdxr_velkarin_connect(ctx_.get(), &p), -1);
  EXPECT_EQ(ctx_->last_err, WDXR_ERR_SSL);
  // The handshake fails within 3 s against a 1 s connect timeout, so the timeout also bounds the
  // handshake.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

TEST_F(WdxrClient, AsynchronousUse) {
  AppliancePeer peer(R"([{"recv": {}}, {"ack": 0}, {"recv": {}}, {"ack": 5}])");
  ASSERT_NE(peer.port(), 0);
  wdxr_conn_params p = Params(peer.port());
  ASSERT_EQ(wdxr_async_start_client_ex(ctx_.get(), &p), 0);
  EXPECT_GE(ctx_->sock, 0);
  int rc = -1;
  // The connect completes in the background. This loop polls for up to 1 s, 100 × 10 ms.
  for (int i = 0; i < 100 && (rc = wdxr_async_start_client_done(ctx_.get())) != 0; ++i) usleep(10000);
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(ctx_->connected, 1);
  // Nothing to read yet: fails at once.
  EXPECT_EQ(wdxr_async_recv_packet(ctx_.get()), -1);
  EXPECT_EQ(ctx_->last_err, WDXR_ERR_SYSCALL);
  EXPECT_EQ(errno, EAGAIN);
  ASSERT_EQ(wdxr_async_login_barrowen_request(ctx_.get()), 0);
  rc = -1;
  // The loop stops early when the response arrives (0) or when it fails for a reason other than
  // EAGAIN.
  for (int i = 0; i < 200 && (rc = wdxr_async_login_barrowen_response(ctx_.get())) != 0 && errno == EAGAIN; ++i)
    usleep(10000);
  EXPECT_EQ(rc, 0);
  wdxr_start_packet(ctx_.get(), 36);
  wdxr_end_packet(ctx_.get());
  ASSERT_EQ(wdxr_async_send_packet(ctx_.get()), 0);
  rc = -1;
  for (int i = 0; i < 200 && (rc = wdxr_async_recv_ack(ctx_.get(), 0)) == -1 && errno == EAGAIN &&
                  ctx_->last_err == WDXR_ERR_SYSCALL;
       ++i)
    usleep(10000);
  // The ack of 5 comes back as -5, and the value itself is kept in last_ack.
  EXPECT_EQ(rc, -5);
  EXPECT_EQ(ctx_->last_ack, 5);
  wdxr_close_client(ctx_.get());
  auto log = peer.Log();
  ASSERT_EQ(log.size(), 2u);
  // The peer decrypted the async login and verified its MAC, the same as for the blocking login.
  EXPECT_TRUE(log[0]["login"]["mac_ok"].GetBool());
  ASSERT_EQ(log[0]["opts"].Size(), 5u);
}

int SockOptInt(int fd, int level, int name) {
  int value = -1;
  socklen_t len = sizeof value;
  // -1 on failure, so a failed query cannot be confused with an option that is off (0) or on (1).
  return getsockopt(fd, level, name, &value, &len) == 0 ? value : -1;
}

// The remote end of a connected socket as "a.b.c.d:port".
std::string PeerAddress(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  // An empty string when the socket has no peer, which no "a.b.c.d:port" comparison can match.
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return "";
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
  return std::string(text) + ":" + std::to_string(ntohs(a.sin_port));
}

TEST_F(WdxrClient, FirewallApplianceConnectionKeepsAlive) {
  for (bool firewall : {true, false}) {
    AppliancePeer peer(R"([{"recv": {}}, {"ack": 0}])");
    ASSERT_NE(peer.port(), 0);
    wdxr_conn_params p = Params(peer.port());
    ASSERT_EQ(firewall ? wdxr_barrowen_connect(ctx_.get(), &p) : wdxr_velkarin_connect(ctx_.get(), &p), 0);
    // Keep-alive is on only for the firewall appliance's connect.
    EXPECT_EQ(SockOptInt(ctx_->sock, SOL_SOCKET, SO_KEEPALIVE), firewall ? 1 : 0) << firewall;
    EXPECT_EQ(wdxr_send_quar_remove(ctx_.get(), 1), 0);
    wdxr_close_client(ctx_.get());
  }
}

// The log server's connections go to the address of the log-server settings on port 514. The
// sandbox's own loopback takes that address, so a peer can stand in for the log server there.
class LogServer : public WdxrClient {
 protected:
  void SetUp() override {
    WdxrClient::SetUp();
    char text[INET_ADDRSTRLEN] = {};
    // The settings already hold the address in network byte order, so it goes into in_addr
    // unchanged.
    in_addr a{nCfg_log_zrv_setting->addr};
    ASSERT_NE(inet_ntop(AF_INET, &a, text, sizeof text), nullptr);
    address_ = text;
    // The address may already be on lo from an earlier test, so the command's error output and
    // result are ignored.
    Sh("ip addr add " + address_ + "/32 dev lo 2>/dev/null");
  }
  // Checks what the log-server connect leaves in the context besides the connection.
  void ExpectLogServerContext() {
    EXPECT_EQ(PeerAddress(ctx_->sock), address_ + ":514");
    // The connect fills bytes 2 to 4 of device_name: 255, then the settings' two extra bytes.
    EXPECT_EQ(uint8_t(ctx_->device_name[2]), 255);
    EXPECT_EQ(uint8_t(ctx_->device_name[3]), nCfg_log_zrv_setting->extra[0]);
    EXPECT_EQ(uint8_t(ctx_->device_name[4]), nCfg_log_zrv_setting->extra[1]);
    EXPECT_EQ(ctx_->fips, nCfg_log_zrv_setting->fips);
    EXPECT_EQ(ctx_->scrambling, 0);
    EXPECT_EQ(ctx_->ssl, nullptr);
  }
  std::string address_;
};

TEST_F(LogServer, ConnectReachesTheLogServerPortWithKeepAlive) {
  // The peer listens on the log server's address at port 514, the same place the client connects
  // to.
  AppliancePeer peer(R"([{"recv": {}}, {"ack": 0}])", {}, 514, address_);
  ASSERT_EQ(peer.port(), 514);
  ASSERT_EQ(wdxr_connect_lgm(ctx_.get()), 0) << ctx_->last_err << " " << strerror(errno);
  EXPECT_EQ(ctx_->connected, 1);
  ExpectLogServerContext();
  EXPECT_EQ(SockOptInt(ctx_->sock, SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(wdxr_send_quar_remove(ctx_.get(), 0x514), 0);
  wdxr_close_client(ctx_.get());
  auto log = peer.Log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(std::string(log[0]["opts"][0][1].GetString()), Hex(std::string("514")));
}

TEST_F(LogServer, AsynchronousConnectReachesTheLogServerPort) {
  AppliancePeer peer(R"([{"recv": {}}, {"ack": 0}])", {}, 514, address_);
  ASSERT_EQ(peer.port(), 514);
  // No parameters are passed; the address and port come from the log-server settings, as
  // ExpectLogServerContext then checks.
  ASSERT_EQ(wdxr_async_start_client(ctx_.get()), 0) << strerror(errno);
  int rc = -1;
  for (int i = 0; i < 200 && (rc = wdxr_async_start_client_done(ctx_.get())) != 0; ++i) usleep(10000);
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(ctx_->connected, 1);
  ExpectLogServerContext();
  wdxr_start_packet(ctx_.get(), 36);
  wdxr_add_opt_string(ctx_.get(), 62, "async");
  wdxr_end_packet(ctx_.get());
  ASSERT_EQ(wdxr_async_send_packet(ctx_.get()), 0);
  rc = -1;
  for (int i = 0; i < 200 && (rc = wdxr_async_recv_ack(ctx_.get(), 0)) == -1 && errno == EAGAIN; ++i) usleep(10000);
  EXPECT_EQ(rc, 0);
  wdxr_close_client(ctx_.get());
  auto log = peer.Log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["type"].GetInt(), 36);
}

TEST_F(WdxrClient, DebugPrintHonoursTheLevel) {
  testing::internal::CaptureStdout();
  // Printed at the default level, as "binding x" with a newline added.
  dbg_print_t(5, "binding %s", "x");
  int saved = dbg_lvl;
  // Lowering the level to 4 hides this level-5 message. The saved level is restored before the
  // next print.
  dbg_lvl = 4;
  dbg_print_t(5, "hidden");
  dbg_lvl = saved;
  std::string long_text(2000, 'a');
  dbg_print_t(1, "%s", long_text.c_str());
  std::string out = testing::internal::GetCapturedStdout();
  // The 2000-character message is cut to 1023 characters before its newline.
  EXPECT_EQ(out, "binding x\n" + std::string(1023, 'a') + "\n");
}

}  // namespace
