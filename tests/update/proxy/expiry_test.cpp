// The time limit of a proxied attempt reaches a name lookup that is still under way: the lookup
// is given up at the limit, with a line that names whose lookup it was, and the chain stops there
// and connects nowhere.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "handshake_runner.h"
#include "peer.h"
#include "proxy/handshake.h"
#include "slow_dns.h"

namespace {

using test::Log;

// Names under "slow.test" resolve to 127.0.0.1, two seconds late.
class SlowResolver : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dns = new test::SlowDns("2");
    ASSERT_TRUE(dns->Ready());
  }
  static void TearDownTestSuite() {
    delete dns;
    dns = nullptr;
  }
  static test::SlowDns* dns;
};
test::SlowDns* SlowResolver::dns = nullptr;

struct Case {
  update::proxy::Type type;
  std::string line;
  bool proxy_named;  // the proxy's name is the slow one; otherwise the server's (SOCKS4)
};

TEST_F(SlowResolver, WithoutLimitTheChainGoesOn) {
  Log log;
  test::ScriptedPeer peer("[[\"read\",9],[\"send\",\"005a000000000000\"]]");
  test::Handshake h;
  h.Connect(update::proxy::StartHandshake,
            test::ProxySettings(update::proxy::Type::kSocks4, "proxy.slow.test", peer.Port()),
            "server.slow.test", "443");
  EXPECT_EQ(h.error, update::proxy::socks4::error::Code::ok) << h.error.message();
  EXPECT_EQ(peer.Received(), "040101bb7f00000100");
}

TEST_F(SlowResolver, LimitEndsTheLookup) {
  const Case cases[] = {
      {.type = update::proxy::Type::kHttp, .line = test::NoAnswer("proxy", "proxy.slow.test"),
       .proxy_named = true},
      {.type = update::proxy::Type::kSocks5, .line = test::NoAnswer("proxy", "proxy.slow.test"),
       .proxy_named = true},
      {.type = update::proxy::Type::kSocks4, .line = test::NoAnswer("target", "server.slow.test"),
       .proxy_named = false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(update::proxy::NameOfType(c.type));
    Log log;
    test::ScriptedPeer peer("[[\"stall\"]]");
    test::Handshake h;
    h.Connect(update::proxy::StartHandshake,
              test::ProxySettings(c.type, c.proxy_named ? "proxy.slow.test" : "127.0.0.1", peer.Port()),
              c.proxy_named ? "127.0.0.1" : "server.slow.test", "443", std::chrono::seconds(1));
    EXPECT_EQ(h.error, asio::error::timed_out) << h.error.message();
    EXPECT_TRUE(Log::Has(c.line)) << Log::Text();
    peer.Stop();
    EXPECT_EQ(peer.Received(), "");
  }
}

}  // namespace
