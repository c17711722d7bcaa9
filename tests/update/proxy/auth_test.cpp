// HTTP CONNECT through a proxy that asks for authentication, against the scripted peer: the
// scheme chosen from a 407's challenges, NTLM through the GSS-API on the same connection or a
// new one, the line that says why a handshake ends, bounds on the proxy's tokens, the time limit
// in a later leg, and the tokens kept out of the log.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "auth_scripts.h"
#include "credential_shown.h"
#include "handshake_runner.h"
#include "peer.h"
#include "proxy/http.h"
#include "proxy_type.h"
#include "vlkc_log.h"

namespace {

using test::Authorizations;
using test::Escaped;
using test::Granted;
using test::Hex;
using test::kNtlmChallenge;
using test::Log;
using test::ReadRequest;
using test::Refusal;
using test::Send;
using test::Steps;
using update::proxy::http::error::Code;

const std::string kUser = "CORP\\alice";
const std::string kPassword = "Wq8zTk3LrX9vM2pN";

// This host has no Kerberos credentials whatever the machine running the tests has, and no
// NTLM credentials but those configured.
const bool kNoKerberos = [] {
  setenv("KRB5CCNAME", "FILE:/nonexistent/ccache", 1);
  setenv("KRB5_CLIENT_KTNAME", "FILE:/nonexistent/keytab", 1);
  unsetenv("NTLM_USER_FILE");
  return true;
}();

std::error_code Connect(test::PeerHandshake& h, const std::string& user = kUser,
                        const std::string& password = kPassword,
                        std::chrono::seconds limit = std::chrono::seconds(20)) {
  update::proxy::http::Start(h.socket,
                             test::ProxySettings(update::proxy::Type::kHttp, "127.0.0.1",
                                                 h.peer.Port(), user, password),
                             "update.example.net", "443", h.expiry, h.error);
  h.Run(limit);
  return h.error;
}

std::size_t Requests(const std::string& received_hex) {
  std::size_t count = 0;
  const std::string connect = Hex("CONNECT ");
  for (std::size_t at = received_hex.find(connect); at != std::string::npos;
       at = received_hex.find(connect, at + 2)) {
    if (at % 2 == 0) ++count;
  }
  return count;
}

// The NTLM exchange on one connection: the first 407 (with a body to read past) offers NTLM
// and Basic, the second carries the challenge, and the tunnel opens after the third request.
TEST(ProxyAuth, NtlmOnTheSameConnection) {
  test::PeerHandshake h(Steps(
      ReadRequest() +
      Send(Refusal("Proxy-Authenticate: NTLM\r\nProxy-Authenticate: Basic realm=\"p\"\r\n",
                   "<html>refused</html>")) +
      ReadRequest() + Send(Refusal("Proxy-Authenticate: NTLM " + std::string(kNtlmChallenge) +
                                   "\r\n")) +
      ReadRequest() + Send(Granted())));
  const auto ec = Connect(h);
  // The peer waits for another request where the tunnel did not open: no echo is tried.
  ASSERT_EQ(ec, std::error_code()) << ec.message();
  EXPECT_EQ(h.Echo("ping"), "ping");
  const std::vector<std::string> sent = Authorizations(h.peer.Received());
  ASSERT_EQ(sent.size(), 3u);
  // The first request keeps its Basic credential.
  EXPECT_EQ(sent[0].rfind("Basic ", 0), 0u) << sent[0];
  // The negotiate message carries the version field: 40 bytes and NTLMSSP_NEGOTIATE_VERSION.
  ASSERT_EQ(sent[1].rfind("NTLM ", 0), 0u) << sent[1];
  const std::string negotiate = test::FromBase64(sent[1].substr(5));
  ASSERT_EQ(negotiate.size(), 40u) << sent[1];
  EXPECT_EQ(negotiate.substr(0, 12), std::string("NTLMSSP\0\1\0\0\0", 12));
  EXPECT_NE(static_cast<unsigned char>(negotiate[15]) & 0x02, 0);
  ASSERT_EQ(sent[2].rfind("NTLM ", 0), 0u) << sent[2];
  EXPECT_EQ(test::FromBase64(sent[2].substr(5)).substr(0, 12),
            std::string("NTLMSSP\0\3\0\0\0", 12));
  EXPECT_TRUE(Log::Has("Proxy asks for NTLM, Basic; using NTLM")) << Log::Text();
}

// A proxy that closes the connection after its 407 gets the next request on a new one; the
// NTLM exchange then stays on that one.
TEST(ProxyAuth, NewConnectionAfterClose) {
  const std::string rest =
      ReadRequest() + Send(Refusal("Proxy-Authenticate: NTLM " + std::string(kNtlmChallenge) +
                                   "\r\n")) +
      ReadRequest() + Send(Granted());
  struct Case {
    const char* name;
    std::string first;
  };
  const std::vector<Case> cases = {
      {"says so", Refusal("Proxy-Authenticate: NTLM\r\nConnection: close\r\n")},
      {"HTTP/1.0", "HTTP/1.0 407 Proxy Authentication Required\r\nProxy-Authenticate: NTLM\r\n"
                   "Content-Length: 0\r\n\r\n"},
      {"body without a length", "HTTP/1.1 407 Proxy Authentication Required\r\n"
                                "Proxy-Authenticate: NTLM\r\n\r\nsome page"},
      {"body too long to read past",
       "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: NTLM\r\n"
       "Content-Length: 65537\r\n\r\n" + std::string(100, 'x')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::PeerHandshake h("{\"connections\":[" +
                          Steps(ReadRequest() + Send(c.first), "[\"close\"]") + "," +
                          Steps(rest) + "]}");
    const auto ec = Connect(h);
    EXPECT_EQ(ec, std::error_code()) << ec.message();
    if (ec) continue;
    EXPECT_EQ(h.Echo("ping"), "ping");
    EXPECT_EQ(Authorizations(h.peer.Received()).size(), 3u);
    EXPECT_TRUE(Log::Has("HTTP proxy closes the connection; the next request goes on a new one"))
        << Log::Text();
  }
}

// A proxy that closes the connection after the challenge loses the NTLM exchange, which is bound
// to that connection: the next 407 is said to be that, not a refusal of the credentials.
TEST(ProxyAuth, CloseInTheMiddleOfTheExchangeIsNotARefusal) {
  test::PeerHandshake h(
      "{\"connections\":[" +
      Steps(ReadRequest() + Send(Refusal("Proxy-Authenticate: NTLM\r\n")) + ReadRequest() +
                Send(Refusal("Proxy-Authenticate: NTLM " + std::string(kNtlmChallenge) +
                             "\r\nConnection: close\r\n")),
            "[\"close\"]") +
      "," + Steps(ReadRequest() + Send(Refusal("Proxy-Authenticate: NTLM\r\n"))) + "]}");
  const auto ec = Connect(h);
  EXPECT_EQ(ec, make_error_code(Code::auth_failed)) << ec.message();
  EXPECT_EQ(Authorizations(h.peer.Received()).size(), 3u);
  EXPECT_TRUE(Log::Has("Proxy closed the connection in the middle of the NTLM exchange, which "
                       "is bound to one connection"))
      << Log::Text();
  EXPECT_FALSE(Log::Has("Proxy refused the NTLM credentials")) << Log::Text();
}

// How a handshake ends when the proxy's 407 cannot be answered, or its answer is refused: the
// line that says why, the error, and how many requests were sent (never more than one per
// scheme's exchange).
TEST(ProxyAuth, Outcomes) {
  const std::error_code failed = Code::auth_failed;
  const std::error_code bad = Code::bad_status;
  const std::string ntlm_first = ReadRequest() + Send(Refusal("Proxy-Authenticate: NTLM\r\n"));
  const auto challenge = [&](const std::string& token) {
    return Steps(ntlm_first + ReadRequest() +
                 Send(Refusal("Proxy-Authenticate: NTLM" + token + "\r\n")));
  };
  // A challenge line with a token of `size` letters A (valid Base64 when size is a multiple of
  // four), sent in parts: the script's own size is bounded.
  const auto long_challenge = [&](std::size_t size) {
    return Steps(ntlm_first + ReadRequest() +
                 Send("HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: NTLM ") +
                 "[\"send_repeat\",\"41\"," + std::to_string(size) + "]," +
                 Send("\r\nContent-Length: 0\r\n\r\n"));
  };
  struct Case {
    const char* name;
    std::string script;
    std::string user;
    std::error_code expected;
    std::string line;
    std::size_t requests;
  };
  const std::vector<Case> cases = {
      {"Basic only, granted", Steps(ReadRequest() + Send(Granted())), "tester", {}, "", 1},
      {"Basic only, refused",
       Steps(ReadRequest() + Send(Refusal("Proxy-Authenticate: Basic realm=\"p\"\r\n"))),
       "tester", failed, "Proxy refused the Basic credentials of user tester", 1},
      {"Basic only, no user",
       Steps(ReadRequest() + Send(Refusal("Proxy-Authenticate: Basic realm=\"p\"\r\n"))), "",
       failed, "Proxy asks for Basic credentials; no proxy user is configured", 1},
      {"Digest only",
       Steps(ReadRequest() +
             Send(Refusal("Proxy-Authenticate: Digest realm=\"p\", nonce=\"n, Basic\"\r\n"))),
       kUser, failed, "Proxy asks only for Digest, which this program does not use", 1},
      {"Digest and another",
       Steps(ReadRequest() +
             Send(Refusal("Proxy-Authenticate: Digest realm=\"p\"\r\nProxy-Authenticate: Bearer\r\n"))),
       kUser, failed, "Proxy asks only for Digest, Bearer, which this program does not use", 1},
      {"no Proxy-Authenticate", Steps(ReadRequest() + Send(Refusal(""))), kUser, bad,
       "Proxy asks for authentication but names no scheme", 1},
      {"NTLM without a user", Steps(ntlm_first), "", failed,
       "Proxy offers NTLM, which needs a proxy user and password; none is configured", 1},
      {"NTLM refused", Steps(ntlm_first + ReadRequest() +
                             Send(Refusal("Proxy-Authenticate: NTLM " +
                                          std::string(kNtlmChallenge) + "\r\n")) +
                             ReadRequest() + Send(Refusal("Proxy-Authenticate: NTLM\r\n"))),
       kUser, failed, "Proxy refused the NTLM credentials of user CORP\\\\alice", 3},
      // The proxy's answer to the negotiate message is refused as it stands.
      {"challenge token not Base64", challenge(" TlRMTVNT-_Aa"), kUser, failed,
       "Proxy's NTLM token is not Base64", 2},
      {"challenge token empty", challenge(" "), kUser, failed,
       "Proxy refused the NTLM credentials of user CORP\\\\alice", 2},
      {"challenge token that is no challenge", long_challenge(60000), kUser,
       failed, "NTLM with HTTP@127.0.0.1 failed on the proxy's token: ", 2},
      {"challenge token of 64 KiB", long_challenge(64 * 1024), kUser,
       std::make_error_code(std::errc::message_size),
       "Failed to receive HTTP response: Message too long", 2},
      // Several challenges in several lines, with quoted parameters that name schemes.
      {"challenges in several lines",
       Steps(ReadRequest() +
             Send(Refusal("Proxy-Authenticate: Basic realm=\"NTLM, Negotiate\", "
                          "Digest realm=\"x\", qop=\"auth\"\r\nProxy-Authenticate: NTLM\r\n")) +
             ReadRequest() + Send(Granted())),
       kUser, {}, "Proxy asks for Basic, Digest, NTLM; using NTLM", 2},
      // Without Kerberos credentials Negotiate is passed over with its line.
      {"Negotiate without Kerberos credentials",
       Steps(ReadRequest() +
             Send(Refusal("Proxy-Authenticate: Negotiate\r\nProxy-Authenticate: NTLM\r\n")) +
             ReadRequest() + Send(Granted())),
       kUser, {}, "No Kerberos credentials for HTTP@127.0.0.1: ", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::PeerHandshake h(c.script);
    const auto ec = Connect(h, c.user);
    EXPECT_EQ(ec, c.expected) << ec.message();
    if (!c.line.empty()) {
      EXPECT_TRUE(Log::Has(Escaped(c.line))) << Log::Text();
    }
    h.socket.close();
    h.peer.Stop();
    EXPECT_EQ(Requests(h.peer.Received()), c.requests);
  }
  // Negotiate was passed over for NTLM.
  EXPECT_TRUE(Log::Has("Proxy asks for Negotiate, NTLM; using NTLM")) << Log::Text();
}

// The proxied attempt's limit covers every leg: a proxy that stops answering after the first
// 407 ends the handshake at the limit, in the read of the second reply.
TEST(ProxyAuth, LimitEndsInTheSecondLeg) {
  test::PeerHandshake h(Steps(ReadRequest() + Send(Refusal("Proxy-Authenticate: NTLM\r\n")),
                              "[\"stall\"]"));
  const auto ec = Connect(h, kUser, kPassword, std::chrono::seconds(2));
  EXPECT_EQ(ec, asio::error::operation_aborted) << ec.message();
  EXPECT_TRUE(Log::Has("Failed to receive HTTP response: Operation aborted.")) << Log::Text();
  h.peer.Stop();
  EXPECT_EQ(Requests(h.peer.Received()), 2u);
}

}  // namespace

namespace {

// The tokens of an NTLM exchange, in both directions, never reach the log file or the console,
// where a proxy repeats them in the header lines that are shown: the negotiate message (learnt
// from a first exchange: the library makes the same one each time) and the proxy's challenge.
TEST(ProxyAuth, TokensAreNotLogged) {
  const std::string exchange =
      ReadRequest() + Send(Refusal("Proxy-Authenticate: NTLM\r\n")) + ReadRequest();
  std::string negotiate;
  {
    test::PeerHandshake first(Steps(exchange + Send(Granted())));
    EXPECT_EQ(Connect(first), std::error_code());
    const std::vector<std::string> sent = Authorizations(first.peer.Received());
    ASSERT_EQ(sent.size(), 2u);
    negotiate = sent[1].substr(5);
  }
  const std::string challenge = kNtlmChallenge;
  test::PeerHandshake h(Steps(
      exchange +
      Send(Refusal("Proxy-Authenticate: NTLM " + challenge + "\r\nVia: 1.1 p (" + negotiate +
                   ")\r\nServer: " + challenge + "\r\n")) +
      ReadRequest() + Send(Granted("Via: " + negotiate + "\r\nServer: x " + challenge + "\r\n"))));
  vlkc_set_log_to_console(1);
  testing::internal::CaptureStdout();
  const auto ec = Connect(h);
  const std::string console = testing::internal::GetCapturedStdout();
  vlkc_set_log_to_console(0);
  EXPECT_EQ(ec, std::error_code()) << ec.message();
  const std::string file = Log::Text();
  for (const std::string* where : {&file, &console}) {
    EXPECT_EQ(where->find(negotiate.substr(0, 24)), std::string::npos) << *where;
    EXPECT_EQ(where->find(challenge.substr(0, 24)), std::string::npos) << *where;
    EXPECT_EQ(where->find(kPassword), std::string::npos) << *where;
    EXPECT_NE(where->find("Via: 1.1 p ((hidden))"), std::string::npos) << *where;
    EXPECT_NE(where->find("Server: x (hidden)"), std::string::npos) << *where;
  }
}

}  // namespace

namespace {

// Negotiate, with the GSS-API's default credentials: gss-ntlmssp's from the file NTLM_USER_FILE
// names, which SPNEGO carries when there is no Kerberos ticket. A final token that comes with
// the grant is verified; a proxy that refuses the token ends the handshake with its line.
TEST(ProxyAuth, Negotiate) {
  const std::string users = "/tmp/proxy-auth-ntlm-users";
  {
    std::ofstream out(users);
    out << "CORP:alice:" << kPassword << "\n";
  }
  setenv("NTLM_USER_FILE", users.c_str(), 1);
  const std::string offer = ReadRequest() + Send(Refusal("Proxy-Authenticate: Negotiate\r\n")) +
                            ReadRequest();
  struct Case {
    const char* name;
    std::string reply;
    std::error_code expected;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"granted without a final token", Granted(), {}, ""},
      {"final token that does not verify", Granted("Proxy-Authenticate: Negotiate YWJjZA==\r\n"),
       Code::auth_failed, "Proxy's final Negotiate token for HTTP@127.0.0.1 does not verify: "},
      {"final token that is not Base64", Granted("Proxy-Authenticate: Negotiate YW-_\r\n"),
       Code::auth_failed,
       "Proxy's final Negotiate token for HTTP@127.0.0.1 does not verify: the token is not "
       "Base64"},
      {"refused", Refusal("Proxy-Authenticate: Negotiate\r\n"), Code::auth_failed,
       "Proxy refused the Negotiate credentials of this host for HTTP@127.0.0.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::PeerHandshake h(Steps(offer + Send(c.reply), "[\"stall\"]"));
    const auto ec = Connect(h, "", "");
    EXPECT_EQ(ec, c.expected) << ec.message();
    EXPECT_TRUE(Log::Has("Proxy asks for Negotiate; using Negotiate")) << Log::Text();
    if (!c.line.empty()) {
      EXPECT_TRUE(Log::Has(c.line)) << Log::Text();
    }
    h.socket.close();
    h.peer.Stop();
    const std::vector<std::string> sent = Authorizations(h.peer.Received());
    ASSERT_EQ(sent.size(), 2u);
    // An SPNEGO initial token: a DER application tag 0.
    ASSERT_EQ(sent[1].rfind("Negotiate ", 0), 0u) << sent[1];
    EXPECT_EQ(test::FromBase64(sent[1].substr(10)).substr(0, 1), "\x60");
  }
  unsetenv("NTLM_USER_FILE");
  unlink(users.c_str());
}

}  // namespace

namespace {

// Without gss-ntlmssp (a GSS-API whose mechanism list lacks it: the list is read once per
// process, so the handshake runs in a process of its own) NTLM is passed over with one line.
TEST(ProxyAuth, NtlmMechanismMissing) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string none = "/tmp/proxy-auth-no-mechanisms";
  std::ofstream(none).close();
  EXPECT_EXIT(
      {
        setenv("GSS_MECH_CONFIG", none.c_str(), 1);
        bool passed = false;
        {
          // The peer is stopped before the exit, which runs no destructor.
          test::PeerHandshake h(Steps(
              ReadRequest() + Send(Refusal("Proxy-Authenticate: NTLM\r\n")), "[\"stall\"]"));
          passed = Connect(h) == std::error_code(Code::auth_failed) &&
                   Log::Has("Proxy offers NTLM, which needs the GSS-API mechanism gss-ntlmssp "
                            "(1.3.6.1.4.1.311.2.2.10); it is not installed");
        }
        std::exit(passed ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
  unlink(none.c_str());
}

}  // namespace
