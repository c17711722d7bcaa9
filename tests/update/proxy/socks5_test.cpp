// SOCKS5 handshake against the scripted peer: request bytes, every reply code and address
// type, authentication, failures.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "handshake_runner.h"
#include "peer.h"
#include "proxy/socks5.h"
#include "proxy_type.h"
#include "support/error_category.h"
#include "v6_network.h"

namespace {

using test::Hex;
using test::Log;
using test::ScriptedPeer;
using result = update::proxy::socks5::error::Code;

// The connection request for 192.0.2.1:443, as a domain name.
const std::string kRequest = "0501000309" + Hex("192.0.2.1") + "01bb";
// kGranted is version 05, code 00 (succeeded), reserved 00, type 01 (IPv4), address 7f000001 and
// port 0050, ten bytes in all. kRequest above is 5 head bytes, the 9-byte name and 2 port bytes,
// which are the 16 bytes the scripts read.
const std::string kGranted = "050000017f0000010050";

// Joins the step strings into one JSON array. A comma goes before every step but the first,
// because out then holds only "["; an empty list gives "[]".
std::string Steps(const std::vector<std::string>& steps) {
  std::string out = "[";
  for (const auto& s : steps) out += (out.size() > 1 ? "," : "") + s;
  return out + "]";
}
std::string Read(int n) { return "[\"read\"," + std::to_string(n) + "]"; }
std::string Send(const std::string& hex) { return "[\"send\",\"" + hex + "\"]"; }
const std::string kEcho = "[\"echo\"]";
const std::string kClose = "[\"close\"]";

std::error_code Connect(test::Handshake& h, const std::string& proxy_port,
                        const std::string& user = "", const std::string& password = "",
                        const std::string& host = "192.0.2.1", const std::string& port = "443") {
  return h.Connect(update::proxy::socks5::Start,
                   test::ProxySettings(update::proxy::Type::kSocks5, "127.0.0.1", proxy_port, user,
                                       password),
                   host, port);
}

TEST(Socks5Proxy, RequestBytes) {
  struct Case {
    const char* name;
    std::string user, password;
    std::string script;
    std::string sent;
  };
  // The greeting 05 02 00 02 (version, two methods, none and user/password) is 4 bytes. The
  // user/password request is 01, length, user, length, password: 1+1+6+1+6 = 15 bytes for tester
  // and secret, 3 when both are empty, and 1+1+255+1+255 = 513 at the longest.
  const std::vector<Case> cases = {
      {"no authentication", "", "",
       Steps({Read(4), Send("0500"), Read(16), Send(kGranted), kEcho}), "05020002" + kRequest},
      // Both methods are offered also when a user name is set.
      {"no authentication chosen, user set", "tester", "secret",
       Steps({Read(4), Send("0500"), Read(16), Send(kGranted), kEcho}), "05020002" + kRequest},
      {"user and password", "tester", "secret",
       Steps({Read(4), Send("0502"), Read(15), Send("0100"), Read(16), Send(kGranted), kEcho}),
       "05020002" "0106" + Hex("tester") + "06" + Hex("secret") + kRequest},
      {"empty user and password", "", "",
       Steps({Read(4), Send("0502"), Read(3), Send("0100"), Read(16), Send(kGranted), kEcho}),
       "05020002" "010000" + kRequest},
      {"longest user and password", std::string(255, 'u'), std::string(255, 'p'),
       Steps({Read(4), Send("0502"), Read(513), Send("0100"), Read(16), Send(kGranted), kEcho}),
       "05020002" "01ff" + Hex(std::string(255, 'u')) + "ff" + Hex(std::string(255, 'p')) +
           kRequest},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::PeerHandshake h(c.script);
    const auto ec = Connect(h, h.peer.Port(), c.user, c.password);
    EXPECT_EQ(ec, result::ok) << ec.message();
    EXPECT_EQ(h.Echo("ping"), "ping");
    EXPECT_EQ(h.peer.Received(), c.sent + Hex("ping"));
    EXPECT_TRUE(Log::Has("SOCKS5 proxy access granted"));
    // The password text does not appear in the log in any of these cases.
    EXPECT_FALSE(Log::Has("secret"));
  }
}

TEST(Socks5Proxy, HostNameLengths) {
  // 255 bytes fit the length byte.
  const std::string longest(255, 'h');
  // The request is 5 head bytes (version, command, reserved, type 03, length ff), then the
  // 255-byte name and 2 port bytes: 7 + 255.
  test::PeerHandshake h(Steps({Read(4), Send("0500"), Read(7 + 255), Send(kGranted), kEcho}));
  EXPECT_EQ(Connect(h, h.peer.Port(), "", "", longest, "80"), result::ok);
  EXPECT_EQ(h.peer.Received(), "05020002" "05010003ff" + Hex(longest) + "0050");

  // A longer name is refused before anything is sent, rather than cut to another name.
  Log log_long;
  ScriptedPeer quiet(Steps({Read(4), Send("0500"), Read(7 + 255), Send(kGranted), kEcho}));
  test::Handshake too_long;
  // 300 bytes cannot fit the one length byte. The error comes before the greeting, so the peer
  // records nothing.
  EXPECT_EQ(Connect(too_long, quiet.Port(), "", "", std::string(300, 'h'), "80"),
            std::errc::invalid_argument);
  EXPECT_EQ(quiet.Received(), "");
  EXPECT_TRUE(Log::Has("SOCKS5 target host name longer than 255 bytes")) << Log::Text();
}

// An IPv6 address goes to the proxy as one (address type 4, 16 bytes), for the proxy has no
// name to resolve; a name and an IPv4 address go as a domain name.
TEST(Socks5Proxy, TargetAddressTypes) {
  struct Case {
    std::string host;
    std::string address;  // address type and address, as sent
  };
  const std::vector<Case> cases = {
      {"::1", "04" + std::string(30, '0') + "01"},
      {"2001:db8::1", "0420010db8" + std::string(22, '0') + "01"},
      {"192.0.2.1", "0309" + Hex("192.0.2.1")},
      {"example.net", "030b" + Hex("example.net")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    // 3 head bytes, plus the address as sent (half its hex digits), plus 2 port bytes; for ::1
    // that is 3 + 17 + 2 = 22.
    const std::size_t request_size = 3 + c.address.size() / 2 + 2;
    test::PeerHandshake h(Steps(
        {Read(4), Send("0500"), Read(static_cast<int>(request_size)), Send(kGranted), kEcho}));
    EXPECT_EQ(Connect(h, h.peer.Port(), "", "", c.host, "443"), result::ok);
    EXPECT_EQ(h.Echo("ping"), "ping");
    EXPECT_EQ(h.peer.Received(), "05020002" "050100" + c.address + "01bb" + Hex("ping"));
  }
}

// A proxy whose name has a black-holed IPv6 address besides the IPv4 one it listens on is
// reached after the attempt delay, well within a second, not at the proxied attempt's limit.
TEST(Socks5Proxy, ProxyNameWithBrokenIPv6) {
  const test::V6Network network;
  ASSERT_TRUE(network.ready()) << "this test changes network settings: run it in the sandbox";
  test::AddHosts(std::string(test::kBlackHoleV6) + " proxyhole.test\n127.0.0.1 proxyhole.test\n");
  test::PeerHandshake h(Steps({Read(4), Send("0500"), Read(16), Send(kGranted), kEcho}));
  const auto start = std::chrono::steady_clock::now();
  h.Connect(update::proxy::socks5::Start,
            test::ProxySettings(update::proxy::Type::kSocks5, "proxyhole.test", h.peer.Port()),
            "192.0.2.1", "443");
  // The error is read from h.error, since this Connect's return value is not kept.
  EXPECT_EQ(h.error, result::ok) << h.error.message() << "\n" << Log::Text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  EXPECT_EQ(h.Echo("ping"), "ping");
}

// The proxied attempt's limit also ends a connect to the proxy whose addresses never answer.
TEST(Socks5Proxy, LimitEndsTheConnectToASilentProxy) {
  const test::V6Network network;
  ASSERT_TRUE(network.ready()) << "this test changes network settings: run it in the sandbox";
  // The script is empty because the proxy address never answers, so the peer is never reached.
  test::PeerHandshake h("[]");
  const auto start = std::chrono::steady_clock::now();
  h.Connect(update::proxy::socks5::Start,
            test::ProxySettings(update::proxy::Type::kSocks5, test::kBlackHoleV6, "1080"),
            "192.0.2.1", "443", std::chrono::seconds(1));
  // The limit cancels the pending connect as operation_aborted. The five-second bound only checks
  // that it ended near the limit.
  EXPECT_EQ(h.error, asio::error::operation_aborted) << h.error.message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_TRUE(Log::Has("Failed to connect to proxy: " + h.error.message())) << Log::Text();
}

TEST(Socks5Proxy, ReplyCodesAndAddressTypes) {
  struct Case {
    const char* name;
    std::string reply;  // head and payload, as the peer sends them
    result expected;
  };
  // Payloads after the 4-byte head: IPv4 is 4 address bytes and the port, IPv6 is 16 and the port,
  // and a domain name is its length byte 0b (11), the name and the port. An empty name is length
  // 00 followed by the port.
  const std::string v4 = "7f0000010050", v6 = std::string(32, '0') + "0050";
  const std::string name = "0b" + Hex("example.net") + "01bb";
  const std::vector<Case> cases = {
      {"granted, IPv4", "05000001" + v4, result::ok},
      {"granted, IPv6", "05000004" + v6, result::ok},
      {"granted, domain name", "05000003" + name, result::ok},
      {"granted, empty domain name", "0500000300" "0050", result::ok},
      {"general failure", "05010001" + v4, result::general_failure},
      {"disallowed", "05020001" + v4, result::disallowed},
      {"network unreachable", "05030001" + v4, result::network_unreachable},
      {"host unreachable", "05040001" + v4, result::host_unreachable},
      {"connection refused", "05050001" + v4, result::connection_refused},
      {"TTL expired", "05060001" + v4, result::ttl_expired},
      {"command not supported", "05070001" + v4, result::command_not_supported},
      {"address type not supported", "05080001" + v4, result::address_type_not_supported},
      {"code 9", "05090001" + v4, result::unknown},
      {"code 255", "05ff0004" + v6, result::unknown},
      {"version 4", "04000001" + v4, result::invalid_reply_version},
      {"version 0, domain name", "00000003" + name, result::invalid_reply_version},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case, bad versions included, must still echo afterwards. The payload is therefore
    // consumed by its address type whatever the version or code.
    test::PeerHandshake h(Steps({Read(4), Send("0500"), Read(16), Send(c.reply), kEcho}));
    const auto ec = Connect(h, h.peer.Port());
    EXPECT_EQ(ec, c.expected) << ec.message();
    // The category is socks5 for every outcome, success included.
    EXPECT_STREQ(ec.category().name(), "socks5");
    // The whole reply was read: the next bytes on the socket are the tunnel's.
    EXPECT_EQ(h.Echo("ping"), "ping");
    EXPECT_EQ(Log::Has("SOCKS5 proxy access granted"), c.expected == result::ok);
  }
}

// Every reply code of RFC 1928 is named in the line that ends the attempt.
TEST(Socks5Proxy, ReplyCodesNamed) {
  // Names for codes 1 to 8, in order, as the category gives them.
  const std::vector<std::string> names = {
      "SOCKS5 general SOCKS server failure", "SOCKS5 disallowed",
      "SOCKS5 network unreachable",          "SOCKS5 host unreachable",
      "SOCKS5 connection refused",           "SOCKS5 TTLS expired",
      "SOCKS5 command not supported",        "SOCKS5 address type not supported",
  };
  for (std::size_t i = 0; i < names.size(); ++i) {
    // i + 1 runs from 1 to 8, so "0" plus one digit gives the hex codes 01 to 08. A ninth name or
    // later would need another format.
    const std::string code = "0" + std::to_string(i + 1);
    SCOPED_TRACE(code);
    test::PeerHandshake h(
        Steps({Read(4), Send("0500"), Read(16), Send("05" + code + "0001" "7f0000010050"), kEcho}));
    const auto ec = Connect(h, h.peer.Port());
    // Compared by message, so each code's text is checked and not just its value.
    EXPECT_EQ(ec.message(), names[i]);
  }
}

// A reply whose address type is none of RFC 1928's cannot be read whole: nothing tells how many
// bytes follow. It is refused whatever its code says, with a line naming the type, and the
// handshake reads nothing past the head.
TEST(Socks5Proxy, UnknownReplyAddressTypeRefused) {
  struct Case {
    const char* name;
    std::string reply;
    result expected;
    const char* line;
  };
  // The version is checked before the type: version 4 with type 5 is an invalid version and logs
  // no unknown-type line. Type 2 is refused even though the bytes after it would read as a tunnel.
  const std::vector<Case> cases = {
      {"granted, type 5", "05000005" "0050", result::address_type_not_supported,
       "SOCKS5 reply with unknown address type 0x05"},
      {"granted, type 0", "05000000" "0050", result::address_type_not_supported,
       "SOCKS5 reply with unknown address type 0x00"},
      {"granted, type 2, what looks like a tunnel after it", "05000002" + Hex("ping"),
       result::address_type_not_supported, "SOCKS5 reply with unknown address type 0x02"},
      {"refused, type 255", "050500ff" "0050", result::address_type_not_supported,
       "SOCKS5 reply with unknown address type 0xff"},
      {"version 4, type 5", "04000005" "0050", result::invalid_reply_version, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::PeerHandshake h(Steps({Read(4), Send("0500"), Read(16), Send(c.reply), kEcho}));
    const auto ec = Connect(h, h.peer.Port());
    EXPECT_EQ(ec, c.expected) << ec.message();
    EXPECT_FALSE(Log::Has("SOCKS5 proxy access granted"));
    if (*c.line != '\0') {
      EXPECT_TRUE(Log::Has(c.line)) << Log::Text();
    }
    EXPECT_EQ(Log::Has("unknown address type"), *c.line != '\0') << Log::Text();
  }
}

TEST(Socks5Proxy, MethodChoiceAndAuthentication) {
  struct Case {
    const char* name;
    std::string user, password;
    std::string script;
    std::error_code expected;
    std::string sent;
    const char* line;
    bool method_line;
  };
  // Choice 05 ff means no method suits, and 05 01 picks a method that was not offered; both end as
  // no_accepted_method. The refused credentials request is 1+1+6+1+5 = 14 bytes. The method line
  // is logged for every choice with version 5 and not for 04.
  const std::vector<Case> cases = {
      {.name = "no acceptable method", .user = "", .password = "",
       .script = Steps({Read(4), Send("05ff"), kEcho}), .expected = result::no_accepted_method,
       .sent = "05020002", .line = "SOCKS5 proxy auth method: 0xff", .method_line = true},
      {.name = "method not offered", .user = "", .password = "",
       .script = Steps({Read(4), Send("0501"), kEcho}), .expected = result::no_accepted_method,
       .sent = "05020002", .line = "SOCKS5 proxy auth method: 0x01", .method_line = true},
      {.name = "wrong version in the choice", .user = "", .password = "",
       .script = Steps({Read(4), Send("0400"), kEcho}), .expected = result::invalid_reply_version,
       .sent = "05020002", .line = "", .method_line = false},
      {.name = "credentials refused", .user = "tester", .password = "wrong",
       .script = Steps({Read(4), Send("0502"), Read(14), Send("0101"), kClose}),
       .expected = result::authentication_failed,
       .sent = "05020002" "0106" + Hex("tester") + "05" + Hex("wrong"),
       .line = "SOCKS5 proxy auth method: 0x02", .method_line = true},
      // A user name or password over 255 bytes cannot be sent: nothing after the greeting, and
      // the log says which one is too long.
      {.name = "user name too long", .user = std::string(256, 'u'), .password = "p",
       .script = Steps({Read(4), Send("0502"), kEcho}), .expected = result::authentication_failed,
       .sent = "05020002", .line = "SOCKS5 user name is too long (256 bytes, at most 255)",
       .method_line = true},
      {.name = "password too long", .user = "u", .password = std::string(300, 'p'),
       .script = Steps({Read(4), Send("0502"), kEcho}), .expected = result::authentication_failed,
       .sent = "05020002", .line = "SOCKS5 password is too long (300 bytes, at most 255)",
       .method_line = true},
      // Without authentication asked for, a long password does not matter.
      {.name = "long password unused", .user = "u", .password = std::string(300, 'p'),
       .script = Steps({Read(4), Send("0500"), Read(16), Send(kGranted), kEcho}),
       .expected = result::ok, .sent = "05020002" + kRequest,
       .line = "SOCKS5 proxy auth method: 0x00", .method_line = true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::PeerHandshake h(c.script);
    const auto ec = Connect(h, h.peer.Port(), c.user, c.password);
    EXPECT_EQ(ec, c.expected) << ec.message();
    // Closing the client and stopping the peer first makes the peer's record final before it is
    // compared.
    h.socket.close();
    h.peer.Stop();
    EXPECT_EQ(h.peer.Received(), c.sent);
    if (*c.line != '\0') {
      EXPECT_TRUE(Log::Has(c.line)) << Log::Text();
    }
    EXPECT_EQ(Log::Has("SOCKS5 proxy auth method"), c.method_line) << Log::Text();
    // The refused password "wrong" stays out of the log.
    EXPECT_FALSE(Log::Has("wrong"));
  }
}

TEST(Socks5Proxy, StepFailures) {
  // Each case closes at a different step, and each failure line names that step. After choosing 02
  // the peer reads 3 bytes, the auth request for an empty user and password. In the last case the
  // head promises 11 name bytes but only 4 arrive.
  const std::vector<test::StepFailure> cases = {
      {"close after the greeting", Steps({Read(4), kClose}),
       "Failed to receive server choice: End of file"},
      {"close after the choice", Steps({Read(4), Send("0502"), Read(3), kClose}),
       "Failed to receive auth response: End of file"},
      {"close after the request", Steps({Read(4), Send("0500"), Read(16), kClose}),
       "Failed to receive connection response headers: End of file"},
      {"close after the reply head", Steps({Read(4), Send("0500"), Read(16), Send("05000001"),
                                            kClose}),
       "Failed to receive connection response payload: End of file"},
      {"close inside a domain name", Steps({Read(4), Send("0500"), Read(16),
                                            Send("050000030b" + Hex("exam")), kClose}),
       "Failed to receive connection response payload: End of file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::PeerHandshake h(c.script);
    EXPECT_EQ(Connect(h, h.peer.Port()), asio::error::misc_errors::eof);
    EXPECT_TRUE(Log::Has(c.line)) << Log::Text();
  }
  Log log;
  test::Handshake refused;
  // The proxy port comes from FreePort, and the connect there is refused.
  EXPECT_EQ(Connect(refused, std::to_string(test::FreePort())), asio::error::connection_refused);
  EXPECT_TRUE(Log::Has("Failed to connect to proxy: Connection refused")) << Log::Text();
}

// The source line a failure's log line names ("socks5:N message"), or 0.
int LoggedSourceLine(const std::string& message) {
  const std::string text = Log::Text();
  // Finds the first place the message occurs anywhere in the log text.
  const std::size_t at = text.find(message);
  if (at == std::string::npos) return 0;
  const std::string tag = " socks5:";
  // Searching backward from the message finds the closest " socks5:" tag at or before it; with no
  // tag before it the result is 0.
  const std::size_t tag_at = text.rfind(tag, at);
  if (tag_at == std::string::npos) return 0;
  // atoi reads the digits after the tag and stops at the space, so " socks5:123 Failed ..." gives
  // 123, and no digits give 0.
  return std::atoi(text.c_str() + tag_at + tag.size());
}

std::string SourceLine(int number) {
  // Reads the socks5 source and stops after line `number`, so `line` holds that line. A number of
  // 0 runs no reads and returns the empty string.
  std::ifstream in(test::SourceDir() + "/update/src/proxy/socks5.cpp");
  std::string line;
  for (int i = 0; i < number && std::getline(in, line); ++i) {
  }
  return line;
}

// Each failing step logs from its own source line, so that the line tells the step apart.
TEST(Socks5Proxy, FailureLinesNameTheirStep) {
  struct Case {
    std::string script;
    const char* message;
  };
  const std::vector<Case> cases = {
      {Steps({Read(4), kClose}), "Failed to receive server choice"},
      {Steps({Read(4), Send("0502"), Read(3), kClose}), "Failed to receive auth response"},
      {Steps({Read(4), Send("0500"), Read(16), kClose}),
       "Failed to receive connection response headers"},
      {Steps({Read(4), Send("0500"), Read(16), Send("05000001"), kClose}),
       "Failed to receive connection response payload"},
  };
  // Collects the distinct logged numbers. If two steps shared one logging line, the set would end
  // up smaller than the case count checked at the end.
  std::set<int> lines;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    test::PeerHandshake h(c.script);
    EXPECT_EQ(Connect(h, h.peer.Port()), asio::error::misc_errors::eof);
    const int number = LoggedSourceLine(c.message);
    ASSERT_GT(number, 0) << Log::Text();
    // The source line at the logged number must contain the message itself, so the number points
    // at the statement that logs it.
    EXPECT_NE(SourceLine(number).find(c.message), std::string::npos)
        << "socks5:" << number << " is: " << SourceLine(number);
    lines.insert(number);
  }
  EXPECT_EQ(lines.size(), cases.size());
}

TEST(Socks5Proxy, Category) {
  // The messages are expected in code order from 0, and 13 is passed on its own after the list.
  test_support::ExpectCategory(update::proxy::socks5::error::socks5_category, "socks5", {
      "ok",
      "SOCKS5 invalid reply version",
      "SOCKS5 disallowed",
      "SOCKS5 no accepted authentication method",
      "SOCKS5 authentication failed",
      "SOCKS5 network unreachable",
      "SOCKS5 host unreachable",
      "SOCKS5 connection refused",
      "SOCKS5 TTLS expired",
      "SOCKS5 command not supported",
      "SOCKS5 address type not supported",
      "unknown error",
      "SOCKS5 general SOCKS server failure",
  }, {13});
}

}  // namespace
