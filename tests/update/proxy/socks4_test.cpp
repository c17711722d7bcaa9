// SOCKS4 handshake against the scripted peer: request bytes, reply codes, failures.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "handshake_runner.h"
#include "peer.h"
#include "proxy/socks4.h"
#include "proxy_type.h"
#include "real_proxies.h"
#include "support/error_category.h"

namespace {

using test::Hex;
using test::Log;
using test::ScriptedPeer;
using result = update::proxy::socks4::error::Code;

// The peer reads the 9-byte SOCKS4 request (version, command, two port bytes, four address bytes
// and the empty user ID's terminating zero), sends `reply_hex` as the 8-byte reply, then echoes
// what follows, so a test can check the tunnel after the handshake.
std::string Script(const std::string& reply_hex) {
  return "[[\"read\",9],[\"send\",\"" + reply_hex + "\"],[\"echo\"]]";
}

std::error_code Connect(test::Handshake& h, const std::string& proxy_port, const std::string& host,
                        const std::string& port) {
  return h.Connect(update::proxy::socks4::Start,
                   test::ProxySettings(update::proxy::Type::kSocks4, "127.0.0.1", proxy_port), host, port);
}

TEST(Socks4Proxy, RequestBytes) {
  struct Case {
    const char* host;
    const char* port;
    const char* request;
  };
  const std::vector<Case> cases = {
      {"192.0.2.1", "443", "040101bbc000020100"},
      {"127.0.0.1", "80", "040100507f00000100"},
      // Only the low 16 bits of the number go out; a port that is not a number gives 0.
      {"10.1.2.3", "65616", "040100500a01020300"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    // Reply 00 5a is version 0 with code 0x5a, access granted; the six bytes after it are left
    // zero.
    test::PeerHandshake h(Script("005a000000000000"));
    EXPECT_EQ(Connect(h, h.peer.Port(), c.host, c.port), result::ok);
    EXPECT_EQ(h.peer.Received(), c.request);
    EXPECT_EQ(h.Echo("ping"), "ping");
    EXPECT_TRUE(Log::Has("SOCKS4 proxy access granted"));
  }
}

TEST(Socks4Proxy, NameResolvedLocallyToIPv4) {
  // A name with an IPv6 and an IPv4 address: the IPv4 one is sent. (The sandbox's own /etc.)
  ASSERT_TRUE(test::InSandbox());
  {
    // The stream closes at the end of this block, so the added lines are in the file before the
    // name is looked up.
    std::ofstream hosts("/etc/hosts", std::ios::app);
    hosts << "::1 dual.proxy.test\n127.0.0.9 dual.proxy.test\n::1 six.proxy.test\n";
  }
  test::PeerHandshake h(Script("005a000000000000"));
  EXPECT_EQ(Connect(h, h.peer.Port(), "dual.proxy.test", "443"), result::ok);
  EXPECT_EQ(h.peer.Received(), "040101bb7f00000900");

  // No IPv4 address at all, by name or as an IPv6 address: code 1, nothing sent, and a line
  // that says why.
  ScriptedPeer peer6(Script("005a000000000000"));
  for (const std::string host : {"six.proxy.test", "::1"}) {
    SCOPED_TRACE(host);
    Log log6;
    test::Handshake h6;
    const auto ec = Connect(h6, peer6.Port(), host, "443");
    EXPECT_EQ(ec, result::failed_to_resolve_target);
    EXPECT_EQ(ec.message(), "SOCKS4 failed to resolve target host");
    EXPECT_TRUE(Log::Has("SOCKS4 carries IPv4 addresses only, and target host " + host +
                         " has none"))
        << Log::Text();
  }
  // Both attempts used peer6, so an empty record shows that neither of them sent a byte.
  EXPECT_EQ(peer6.Received(), "");

  Log log_none;
  test::Handshake none;
  // A name that does not resolve at all fails with some nonzero code, and only the generic resolve
  // line is checked.
  EXPECT_TRUE(Connect(none, peer6.Port(), "nothing.invalid", "443"));
  EXPECT_TRUE(Log::Has("Failed to resolve target host: ")) << Log::Text();
}

TEST(Socks4Proxy, Replies) {
  struct Case {
    const char* reply;
    result expected;
  };
  // Byte 0 must be 0 and byte 1 picks the result: 5a to 5d map to their own codes, while 00 and 5e
  // fall to unexpected. The six bytes after them do not change the result.
  const std::vector<Case> cases = {
      {"005a112233445566", result::ok},
      {"045a000000000000", result::invalid_reply_version},
      {"015b000000000000", result::invalid_reply_version},
      {"005b000000000000", result::rejected_or_failed},
      {"005c000000000000", result::identd_unreachable},
      {"005d000000000000", result::identd_user_mismatch},
      {"0000000000000000", result::unexpected},
      {"005e000000000000", result::unexpected},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    test::PeerHandshake h(Script(c.reply));
    const auto ec = Connect(h, h.peer.Port(), "127.0.0.1", "443");
    EXPECT_EQ(ec, c.expected) << ec.message();
    EXPECT_STREQ(ec.category().name(), "socks4");
    EXPECT_EQ(Log::Has("SOCKS4 proxy access granted"), c.expected == result::ok);
  }
}

// Closing before the reply, or after 3 of its 8 bytes, both surface as asio's end of file. A port
// taken from FreePort gives connection refused.
TEST(Socks4Proxy, StepFailures) {
  const std::vector<test::StepFailure> cases = {
      {"close after the request", "[[\"read\",9],[\"close\"]]",
       "Failed to receive response from proxy: End of file"},
      {"close inside the reply", "[[\"read\",9],[\"send\",\"005a00\"],[\"close\"]]",
       "Failed to receive response from proxy: End of file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::PeerHandshake h(c.script);
    EXPECT_EQ(Connect(h, h.peer.Port(), "127.0.0.1", "443"), asio::error::misc_errors::eof);
    EXPECT_TRUE(Log::Has(c.line)) << Log::Text();
  }
  Log log;
  test::Handshake refused;
  EXPECT_EQ(Connect(refused, std::to_string(test::FreePort()), "127.0.0.1", "443"),
            asio::error::connection_refused);
  EXPECT_TRUE(Log::Has("Failed to connect to proxy: Connection refused")) << Log::Text();
}

TEST(Socks4Proxy, Category) {
  // The messages are expected in code order from 0, and -1 is passed on its own after the list.
  test_support::ExpectCategory(update::proxy::socks4::error::socks4_category, "socks4", {
      "ok",
      "SOCKS4 failed to resolve target host",
      "SOCKS4 invalid reply version",
      "SOCKS4 rejected or failed",
      "SOCKS4 unreachable (client not running identd)",
      "SOCKS4 identd could not confirm user ID",
      "SOCKS4 unexpected error",
      "unknown error",
  }, {-1});
}

}  // namespace
