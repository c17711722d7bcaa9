// HTTP CONNECT through a proxy that asks for authentication, against the scripted peer: no
// credential before the proxy asks, the scheme chosen from a 407's challenges, a failed scheme
// handing on to the next, no Basic after a stronger scheme, NTLM through the GSS-API on the same
// connection or a new one (also after a kept connection closed without a word) and not carried
// over to a new one in its middle, the line that says why a handshake ends, bounds on the
// proxy's tokens and on the requests with credentials, the time limit in a later leg, and the
// tokens kept out of the log.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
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
  return h.Connect(update::proxy::http::Start,
                   test::ProxySettings(update::proxy::Type::kHttp, "127.0.0.1", h.peer.Port(), user,
                                       password),
                   "update.example.net", "443", limit);
}

// The scheme of each Proxy-Authorization value in what the peer received, in order.
std::vector<std::string> Schemes(const std::string& received_hex) {
  std::vector<std::string> schemes;
  for (const std::string& value : Authorizations(received_hex)) {
    schemes.push_back(value.substr(0, value.find(' ')));
  }
  return schemes;
}

// gss-ntlmssp's default credentials (CORP\bob), which SPNEGO carries when there is no Kerberos
// ticket: a file of its own for each test, named by NTLM_USER_FILE while Use(true) holds.
class NtlmUserFile {
 public:
  explicit NtlmUserFile(const std::string& name) : path_("/tmp/proxy-auth-ntlm-users-" + name) {
    std::ofstream(path_) << "CORP:bob:" << kPassword << "\n";
    Use(true);
  }
  ~NtlmUserFile() {
    Use(false);
    unlink(path_.c_str());
  }
  NtlmUserFile(const NtlmUserFile&) = delete;
  NtlmUserFile& operator=(const NtlmUserFile&) = delete;

  void Use(bool named) const {
    if (named) {
      setenv("NTLM_USER_FILE", path_.c_str(), 1);
    } else {
      unsetenv("NTLM_USER_FILE");
    }
  }

 private:
  std::string path_;
};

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
  // The first request carries no credential.
  EXPECT_EQ(sent[0], "Basic *");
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
// to that connection: the handshake ends there with the line that says so, not a refusal of the
// credentials, and the answer to the lost challenge goes nowhere (the new connection is not even
// opened).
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
  h.peer.Stop();
  // "Basic *" and the negotiate message, both on the first connection.
  EXPECT_EQ(Authorizations(h.peer.Received()).size(), 2u);
  EXPECT_EQ(Requests(h.peer.Received()), 2u);
  EXPECT_TRUE(Log::Has("Proxy closed the connection in the middle of the NTLM exchange, which "
                       "is bound to one connection"))
      << Log::Text();
  EXPECT_FALSE(Log::Has("the next request goes on a new one")) << Log::Text();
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
      // Basic goes out in answer to the 407 that asks for it: one more request.
      {"Basic only, granted after asking",
       Steps(ReadRequest() + Send(Refusal("Proxy-Authenticate: Basic realm=\"p\"\r\n")) +
             ReadRequest() + Send(Granted())),
       "tester", {}, "Proxy asks for Basic; using Basic", 2},
      {"Basic only, refused",
       Steps(ReadRequest() + Send(Refusal("Proxy-Authenticate: Basic realm=\"p\"\r\n")) +
             ReadRequest() + Send(Refusal("Proxy-Authenticate: Basic realm=\"p\"\r\n"))),
       "tester", failed, "Proxy refused the Basic credentials of user tester", 2},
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
      // The proxy's answer to the negotiate message is refused as it stands. That message
      // carries no credential: an answer without a challenge is malformed, not a refusal.
      {"challenge token not Base64", challenge(" TlRMTVNT-_Aa"), kUser, failed,
       "Proxy's NTLM challenge is malformed: its token is not Base64", 2},
      {"challenge token empty", challenge(" "), kUser, failed,
       "Proxy's NTLM challenge is malformed: no Base64 token follows NTLM", 2},
      {"challenge without a token", challenge(""), kUser, failed,
       "Proxy's NTLM challenge is malformed: no Base64 token follows NTLM", 2},
      {"challenge that is no token68", challenge(" !!!not*base64!!!"), kUser, failed,
       "Proxy's NTLM challenge is malformed: no Base64 token follows NTLM", 2},
      {"challenge as parameters", challenge(" realm=\"p\""), kUser, failed,
       "Proxy's NTLM challenge is malformed: no Base64 token follows NTLM", 2},
      {"no challenge at all",
       Steps(ntlm_first + ReadRequest() + Send(Refusal("Proxy-Authenticate: Digest realm=\"p\"\r\n"))),
       kUser, failed,
       "Proxy's NTLM challenge is malformed: the answer to the negotiate message offers no NTLM",
       2},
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
    if (c.line.rfind("Proxy's NTLM challenge is malformed", 0) == 0) {
      EXPECT_FALSE(Log::Has("Proxy refused")) << Log::Text();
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

// The user's password goes out only to a proxy that asks for Basic and offers nothing this host
// can answer before it: the first request carries "Basic *", and a proxy that offers NTLM,
// Negotiate, Digest or nothing never gets the Basic token, whatever happens to those schemes, nor
// does one that offers Basic beside NTLM. Negotiate that this host cannot answer (no Kerberos
// credentials here) leaves Basic the strongest scheme it can.
TEST(ProxyAuth, NoCredentialBeforeTheProxyAsks) {
  // kUser and kPassword as Basic joins them, in Base64 (Python's base64 module).
  const std::string token = "Q09SUFxhbGljZTpXcTh6VGszTHJYOXZNMnBO";
  const auto refusing = [](const std::string& lines) {
    std::string steps;
    for (int i = 0; i < 5; ++i) steps += ReadRequest() + Send(Refusal(lines));
    return Steps(steps, "[\"stall\"]");
  };
  struct Case {
    const char* name;
    std::string script;
    bool basic_sent;  // in answer to the proxy's Basic offer
  };
  const std::vector<Case> cases = {
      {"NTLM only", refusing("Proxy-Authenticate: NTLM\r\n"), false},
      {"NTLM only, granted",
       Steps(ReadRequest() + Send(Refusal("Proxy-Authenticate: NTLM\r\n")) + ReadRequest() +
             Send(Refusal("Proxy-Authenticate: NTLM " + std::string(kNtlmChallenge) + "\r\n")) +
             ReadRequest() + Send(Granted())),
       false},
      {"Negotiate only", refusing("Proxy-Authenticate: Negotiate\r\n"), false},
      {"Negotiate and NTLM", refusing("Proxy-Authenticate: Negotiate, NTLM\r\n"), false},
      {"Digest only", refusing("Proxy-Authenticate: Digest realm=\"p\", nonce=\"n\"\r\n"), false},
      {"no scheme", refusing(""), false},
      {"granted at once", Steps(ReadRequest() + Send(Granted())), false},
      // Basic offered beside NTLM: NTLM, and no Basic after it.
      {"NTLM and Basic, NTLM failing",
       refusing("Proxy-Authenticate: NTLM\r\nProxy-Authenticate: Basic realm=\"p\"\r\n"), false},
      {"Negotiate and Basic, no Kerberos credentials",
       refusing("Proxy-Authenticate: Negotiate\r\nProxy-Authenticate: Basic realm=\"p\"\r\n"),
       true},
      {"Basic only", refusing("Proxy-Authenticate: Basic realm=\"p\"\r\n"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::PeerHandshake h(c.script);
    Connect(h);
    h.socket.close();
    h.peer.Stop();
    const std::vector<std::string> sent = Authorizations(h.peer.Received());
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent[0], "Basic *");
    std::size_t basic = 0;
    for (std::size_t i = 1; i < sent.size(); ++i) {
      if (sent[i].rfind("Basic", 0) != 0) continue;
      ++basic;
      EXPECT_EQ(sent[i], "Basic " + token);
      // Nothing stronger comes after it.
      EXPECT_EQ(i, sent.size() - 1) << sent[i];
    }
    EXPECT_EQ(basic, c.basic_sent ? 1u : 0u);
    if (!c.basic_sent) {
      EXPECT_EQ(h.peer.Received().find(Hex(token)), std::string::npos);
    }
  }
}

// A scheme that fails before the grant hands on to the next one the proxy offered, within the
// same attempt: Negotiate that cannot take the proxy's token or is refused goes on to NTLM with
// the configured user. The lines name both schemes.
TEST(ProxyAuth, FailedSchemeHandsOn) {
  // Negotiate starts with gss-ntlmssp's default credentials from this file.
  const NtlmUserFile users("hand-on");
  const std::string offers = "Proxy-Authenticate: Negotiate\r\nProxy-Authenticate: NTLM\r\n";
  const std::string ntlm_granted =
      ReadRequest() + Send(Refusal("Proxy-Authenticate: Negotiate\r\nProxy-Authenticate: NTLM " +
                                   std::string(kNtlmChallenge) + "\r\n")) +
      ReadRequest() + Send(Granted());
  struct Case {
    const char* name;
    std::string script;
    std::string failure;                  // the line of the scheme that failed
    std::string using_line;               // the line of the scheme that followed
    std::vector<std::string> schemes;     // of each request's Proxy-Authorization
  };
  const std::vector<Case> cases = {
      // The 407 that carries the proxy's token names Negotiate alone, as mod_auth_gssapi's does:
      // NTLM, offered in the first one, is still offered.
      {"Negotiate fails on the proxy's token",
       Steps(ReadRequest() + Send(Refusal(offers)) + ReadRequest() +
             Send(Refusal("Proxy-Authenticate: Negotiate YWJjZA==\r\n")) + ntlm_granted),
       "Negotiate with HTTP@127.0.0.1 failed on the proxy's token: ",
       "Proxy asks for Negotiate, NTLM; using NTLM", {"Basic", "Negotiate", "NTLM", "NTLM"}},
      {"Negotiate refused",
       Steps(ReadRequest() + Send(Refusal(offers)) + ReadRequest() + Send(Refusal(offers)) +
             ntlm_granted),
       "Proxy refused the Negotiate credentials of this host for HTTP@127.0.0.1",
       "Proxy asks for Negotiate, NTLM; using NTLM", {"Basic", "Negotiate", "NTLM", "NTLM"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::PeerHandshake h(c.script);
    const auto ec = Connect(h);
    EXPECT_EQ(ec, std::error_code()) << ec.message() << "\n" << Log::Text();
    if (!ec) {
      EXPECT_EQ(h.Echo("ping"), "ping");
    }
    EXPECT_TRUE(Log::Has(Escaped(c.failure))) << Log::Text();
    EXPECT_TRUE(Log::Has(c.using_line)) << Log::Text();
    h.socket.close();
    h.peer.Stop();
    EXPECT_EQ(Schemes(h.peer.Received()), c.schemes);
  }
}

// A proxy that offers Basic beside NTLM or Negotiate and refuses the stronger answer (a wrong
// password, an account its policy refuses, a domain that restricts NTLM) never gets the password
// as Basic: once a Negotiate or NTLM request has gone out in the attempt, Basic is not used, and
// the line says so. A Negotiate that fails still hands on to NTLM; Basic that is the strongest
// scheme this host can answer is still sent and granted.
TEST(ProxyAuth, BasicNeverAfterAStrongerScheme) {
  const NtlmUserFile users("no-basic");
  // kUser and kPassword as Basic joins them, in Base64 (Python's base64 module).
  const std::string basic = "Basic Q09SUFxhbGljZTpXcTh6VGszTHJYOXZNMnBO";
  const std::string challenge = "NTLM " + std::string(kNtlmChallenge);
  const auto offer = [](const std::string& schemes) {
    return ReadRequest() + Send(Refusal("Proxy-Authenticate: " + schemes + "\r\n"));
  };
  // Each 407 of a proxy that answers every request alike.
  const auto forever = [&](const std::string& schemes) {
    std::string steps;
    for (int i = 0; i < 8; ++i) steps += offer(schemes);
    return Steps(steps, "[\"stall\"]");
  };
  const std::string after_ntlm =
      "Proxy offers Basic as well; it is not used after NTLM, and the password is not sent";
  const std::string after_negotiate =
      "Proxy offers Basic as well; it is not used after Negotiate, and the password is not sent";
  const std::string ntlm_refused = "Proxy refused the NTLM credentials of user CORP\\\\alice";
  const std::string negotiate_refused =
      "Proxy refused the Negotiate credentials of this host for HTTP@127.0.0.1";
  struct Case {
    const char* name;
    std::string script;
    bool negotiate_credentials;  // gss-ntlmssp's default credentials, which SPNEGO carries
    std::error_code expected;
    std::vector<std::string> lines;    // in this order
    std::vector<std::string> schemes;  // of each request's Proxy-Authorization
  };
  const std::vector<Case> cases = {
      {"NTLM refused, Basic offered again",
       Steps(offer("NTLM, Basic realm=\"p\"") + offer(challenge) +
                 offer("NTLM, Basic realm=\"p\""),
             "[\"stall\"]"),
       false, Code::auth_failed, {ntlm_refused, after_ntlm}, {"Basic", "NTLM", "NTLM"}},
      // The last 407 offers Basic alone: NTLM was offered in the attempt, and tried.
      {"NTLM refused, Basic alone offered next",
       Steps(offer("NTLM, Basic realm=\"p\"") + offer(challenge) + offer("Basic realm=\"p\""),
             "[\"stall\"]"),
       false, Code::auth_failed, {ntlm_refused, after_ntlm}, {"Basic", "NTLM", "NTLM"}},
      {"NTLM's challenge malformed",
       forever("NTLM !!!not*base64!!!, Basic realm=\"p\""), false, Code::auth_failed,
       {"Proxy's NTLM challenge is malformed: no Base64 token follows NTLM", after_ntlm},
       {"Basic", "NTLM"}},
      {"Negotiate refused",
       forever("Negotiate, Basic realm=\"p\""), true, Code::auth_failed,
       {negotiate_refused, after_negotiate}, {"Basic", "Negotiate"}},
      {"Negotiate refused, then NTLM",
       Steps(offer("Negotiate, NTLM, Basic realm=\"p\"") +
                 offer("Negotiate, NTLM, Basic realm=\"p\"") + offer(challenge) +
                 offer("Negotiate, NTLM, Basic realm=\"p\""),
             "[\"stall\"]"),
       true, Code::auth_failed,
       {negotiate_refused, "Proxy asks for Negotiate, NTLM, Basic; using NTLM", ntlm_refused,
        after_ntlm},
       {"Basic", "Negotiate", "NTLM", "NTLM"}},
      // Every 407 alike, with a token for each scheme: Negotiate cannot take its token, NTLM
      // takes its challenge and is then refused, and nothing follows.
      {"every 407 with tokens for Negotiate and NTLM, and Basic",
       forever("Negotiate YWJjZA==, " + challenge + ", Basic realm=\"p\""), true,
       Code::auth_failed,
       {"Negotiate with HTTP@127.0.0.1 failed on the proxy's token: ", ntlm_refused, after_ntlm},
       {"Basic", "Negotiate", "NTLM", "NTLM"}},
      {"Basic only, granted",
       Steps(offer("Basic realm=\"p\"") + ReadRequest() + Send(Granted())), false, {},
       {"Proxy asks for Basic; using Basic"}, {"Basic", "Basic"}},
      // Nothing stronger than Basic that this host can answer: Negotiate has no credentials here,
      // and none of its requests went out.
      {"Negotiate without credentials, Basic granted",
       Steps(offer("Negotiate, Basic realm=\"p\"") + ReadRequest() + Send(Granted())), false, {},
       {"No Kerberos credentials for HTTP@127.0.0.1: ",
        "Proxy asks for Negotiate, Basic; using Basic"},
       {"Basic", "Basic"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    users.Use(c.negotiate_credentials);
    test::PeerHandshake h(c.script);
    const auto ec = Connect(h);
    EXPECT_EQ(ec, c.expected) << ec.message() << "\n" << Log::Text();
    if (!ec) {
      EXPECT_EQ(h.Echo("ping"), "ping");
    }
    const std::string text = Log::Text();
    std::size_t at = 0;
    for (const std::string& line : c.lines) {
      at = text.find(line, at);
      ASSERT_NE(at, std::string::npos) << "missing or out of order: " << line << "\n" << text;
    }
    h.socket.close();
    h.peer.Stop();
    const std::vector<std::string> sent = Authorizations(h.peer.Received());
    EXPECT_EQ(Schemes(h.peer.Received()), c.schemes) << text;
    // The password goes as Basic only where Basic is the last scheme expected.
    const bool basic_expected = c.schemes.size() > 1 && c.schemes.back() == "Basic";
    for (std::size_t i = 0; i < sent.size(); ++i) {
      if (i == 0) {
        EXPECT_EQ(sent[i], "Basic *");
      } else if (sent[i].rfind("Basic", 0) == 0) {
        EXPECT_TRUE(basic_expected) << sent[i];
        EXPECT_EQ(sent[i], basic);
      }
    }
    if (!basic_expected) {
      EXPECT_EQ(h.peer.Received().find(Hex(basic.substr(6))), std::string::npos);
      EXPECT_FALSE(Log::Has("; using Basic")) << text;
    }
  }
}

// The time for the GSS-API's steps was up before the proxy's 407 came (its deadline has passed
// here before the handshake starts): the line says that the time was up, not that credentials
// are missing (they are there), and nothing more is sent, Basic included.
TEST(ProxyAuth, TimeUpIsSaidAsTimeUp) {
  const NtlmUserFile users("time-up");
  struct Case {
    const char* name;
    std::string offers;
    bool negotiate_credentials;  // gss-ntlmssp's default credentials, which SPNEGO carries
    std::string line;
  };
  const std::vector<Case> cases = {
      {"NTLM", "NTLM, Basic realm=\"p\"", false,
       "The attempt's time was up before the NTLM step for HTTP@127.0.0.1"},
      {"Negotiate", "Negotiate, NTLM, Basic realm=\"p\"", true,
       "The attempt's time was up before the Negotiate step for HTTP@127.0.0.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    users.Use(c.negotiate_credentials);
    Log log;
    test::ScriptedPeer peer(
        Steps(ReadRequest() + Send(Refusal("Proxy-Authenticate: " + c.offers + "\r\n")),
              "[\"stall\"]"));
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    update::proxy::Expiry expiry(std::chrono::steady_clock::now());
    std::error_code error;
    update::proxy::http::Start(
        socket,
        test::ProxySettings(update::proxy::Type::kHttp, "127.0.0.1", peer.Port(), kUser,
                            kPassword),
        "update.example.net", "443", expiry, error);
    io.run_for(std::chrono::seconds(20));
    ASSERT_TRUE(io.stopped()) << Log::Text();
    EXPECT_EQ(error, make_error_code(Code::auth_failed)) << error.message();
    EXPECT_TRUE(Log::Has(c.line)) << Log::Text();
    EXPECT_FALSE(Log::Has("credentials")) << Log::Text();
    EXPECT_FALSE(Log::Has("; using")) << Log::Text();
    socket.close();
    peer.Stop();
    EXPECT_EQ(Authorizations(peer.Received()), std::vector<std::string>{"Basic *"});
  }
}

// A proxy that keeps asking, each 407 with tokens the schemes can take, offering every scheme:
// Negotiate (NTLMSSP inside SPNEGO) takes two requests, NTLM two, and then the attempt has sent
// all the credentials it may; Basic, still offered, is not sent. The bound counts every scheme's
// requests together, so a proxy cannot stretch an attempt by failing one scheme after another.
TEST(ProxyAuth, LegBound) {
  const NtlmUserFile users("bound");
  const std::string asking =
      ReadRequest() +
      Send(Refusal("Proxy-Authenticate: Negotiate " + std::string(test::kSpnegoChallenge) +
                   "\r\nProxy-Authenticate: NTLM " + std::string(kNtlmChallenge) +
                   "\r\nProxy-Authenticate: Basic realm=\"p\"\r\n"));
  std::string forever;
  for (int i = 0; i < 12; ++i) forever += asking;
  test::PeerHandshake h(Steps(forever, "[\"stall\"]"));
  const auto ec = Connect(h);
  EXPECT_EQ(ec, make_error_code(Code::auth_failed)) << ec.message();
  EXPECT_TRUE(Log::Has("Proxy asks for more than 4 requests with credentials")) << Log::Text();
  h.socket.close();
  h.peer.Stop();
  // "Basic *", then the four requests with credentials.
  EXPECT_EQ(Schemes(h.peer.Received()),
            (std::vector<std::string>{"Basic", "Negotiate", "Negotiate", "NTLM", "NTLM"}))
      << Log::Text();
  EXPECT_EQ(Authorizations(h.peer.Received())[0], "Basic *");
}

// A proxy that keeps the connection after its 407 (HTTP/1.1, a Content-Length) and then closes
// it without a word: the next request, written into the closed connection, goes once more on a
// new one, with a line. In the middle of an NTLM exchange the exchange is lost with the
// connection: the line says so, and nothing goes on a new one. A second such close ends the
// attempt.
TEST(ProxyAuth, ClosedWithoutSaying) {
  const std::string ntlm_offer = Refusal("Proxy-Authenticate: NTLM\r\n");
  const std::string challenge =
      Refusal("Proxy-Authenticate: NTLM " + std::string(kNtlmChallenge) + "\r\n");
  const std::string reopened = "HTTP proxy closed the connection after its 407 without saying so";
  struct Case {
    const char* name;
    std::vector<std::string> connections;
    std::error_code expected;
    std::string line;  // a further line, or empty
    std::size_t reopened_lines;
    std::size_t requests;  // received by the peer, on every connection
  };
  const std::vector<Case> cases = {
      {"after the first 407",
       {Steps(ReadRequest() + Send(ntlm_offer), "[\"close\"]"),
        Steps(ReadRequest() + Send(challenge) + ReadRequest() + Send(Granted()))},
       {}, "", 1, 3},
      {"in the middle of the NTLM exchange",
       {Steps(ReadRequest() + Send(ntlm_offer) + ReadRequest() + Send(challenge), "[\"close\"]"),
        Steps(ReadRequest() + Send(ntlm_offer), "[\"stall\"]")},
       Code::auth_failed,
       "Proxy closed the connection in the middle of the NTLM exchange, which is bound to one "
       "connection",
       0, 2},
      {"twice",
       {Steps(ReadRequest() + Send(ntlm_offer), "[\"close\"]"),
        Steps(ReadRequest() + Send(challenge), "[\"close\"]")},
       asio::error::eof, "", 1, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string script = "{\"connections\":[";
    for (std::size_t i = 0; i < c.connections.size(); ++i) {
      script += (i == 0 ? "" : ",") + c.connections[i];
    }
    test::PeerHandshake h(script + "]}");
    const auto ec = Connect(h);
    // A write into a connection the peer has closed may also end in a reset.
    if (c.expected == asio::error::eof && ec == asio::error::connection_reset) {
      SUCCEED();
    } else {
      EXPECT_EQ(ec, c.expected) << ec.message() << "\n" << Log::Text();
    }
    if (!ec) {
      EXPECT_EQ(h.Echo("ping"), "ping");
    }
    std::size_t lines = 0;
    const std::string text = Log::Text();
    for (std::size_t at = text.find(reopened); at != std::string::npos;
         at = text.find(reopened, at + 1)) {
      ++lines;
    }
    EXPECT_EQ(lines, c.reopened_lines) << text;
    if (!c.line.empty()) {
      EXPECT_TRUE(Log::Has(c.line)) << text;
    }
    EXPECT_FALSE(Log::Has("Proxy refused")) << text;
    h.socket.close();
    h.peer.Stop();
    EXPECT_EQ(Requests(h.peer.Received()), c.requests) << text;
  }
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

// A proxy's 407 may give as a scheme's name text that holds the token of another of its
// challenges: the line that lists the schemes it offers hides that token as the reply's lines do.
TEST(ProxyAuth, OfferedSchemesHideTheTokensOfThe407) {
  const std::string token = "TlRMTVNTUAACAAAACAAIADgAAAA";
  test::PeerHandshake h(Steps(
      ReadRequest() +
      Send(Refusal("Proxy-Authenticate: NTLM\r\nProxy-Authenticate: NTLM " + token +
                   "\r\nProxy-Authenticate: NTLM x, " + token + "FgoniAQIDBAUG\r\n")) +
      ReadRequest() + Send(Granted())));
  const auto ec = Connect(h);
  EXPECT_EQ(ec, std::error_code()) << ec.message();
  EXPECT_TRUE(Log::Has("; using NTLM")) << Log::Text();
  EXPECT_EQ(Log::Text().find(token), std::string::npos) << Log::Text();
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
      // Characters outside token68: a token that cannot be verified, not none.
      {"final token that is not token68",
       Granted("Proxy-Authenticate: Negotiate !!!not*base64!!!\r\n"), Code::auth_failed,
       "Proxy's final Negotiate token for HTTP@127.0.0.1 does not verify: the token is not "
       "Base64"},
      {"final token with a character outside token68",
       Granted("Proxy-Authenticate: Negotiate YWJj!ZA==\r\n"), Code::auth_failed,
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
