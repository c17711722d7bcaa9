// The proxy password in the transport's settings and in the handshakes that send it: once the
// attempt is over and the transport gone, no heap block given back held the password (alone or
// joined to the user name as Basic authentication joins them) or the token made of the two
// (support/freed_memory.h searches every freed block), nor the tokens of an NTLM exchange. The
// proxy is the scripted peer, through HTTP CONNECT and SOCKS5, both asking for the credential.
// And the stack of the thread that ran an exchange, or only made the Basic token or one of the
// forms of the credential, holds none of them once the thread has ended.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "auth_scripts.h"
#include "own_stack.h"
#include "peer.h"
#include "proxy/auth.h"
#include "proxy/challenge.h"
#include "proxy/credential.h"
#include "proxy/secrets.h"
#include "support/freed_memory.h"
#include "support/transport.h"
#include "transport/downloader.h"
#include "transport/legacy_downloader.h"
#include "tunnel_scripts.h"

namespace {

using test::Hex;
using test::ScriptedPeer;
using test_support::FreedMemoryWatch;

// Long enough that any std::string copy of them lives on the heap; no eight characters in a row
// of them turn up in ordinary tables (hex digits...).
const std::string kUser = "proxy-user";
const std::string kPassword = "Wq8zTk3LrX9vM2pN7hB4cJ6dQs1fYg5eU0a";
const std::string kServer = "192.0.2.1";
const std::string kToken = "cHJveHktdXNlcjpXcTh6VGszTHJYOXZNMnBON2hCNGNKNmRRczFmWWc1ZVUwYQ==";
const std::string kBasicRefusal =
    "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"p\"\r\n"
    "Content-Length: 0\r\n\r\n";

// Connects through a proxy of `type` at `port` with the credential; returns the error once the
// transport, and every copy it made, is gone.
std::error_code ThroughProxy(const std::string& port, const std::string& user,
                             update::proxy::Type type = update::proxy::Type::kHttp,
                             const std::string& password = kPassword) {
  std::error_code ec;
  update::Attributes::Proxy settings;
  settings.type = type;
  settings.host = "127.0.0.1";
  settings.port = port;
  settings.username = user;
  settings.password = update::Secret(password);
  update::LegacyDownloader transport(10);
  transport.SetProxy(settings);
  transport.Connect(kServer, "80", ec);
  return ec;
}

TEST(CredentialMemory, HandshakesLeaveNoCopy) {
  struct Case {
    const char* name;
    update::proxy::Type type;
    std::string script;
  };
  const std::vector<Case> cases = {
      {"HTTP CONNECT", update::proxy::Type::kHttp, "[" + test::HttpGranted() + "[\"stall\"]]"},
      {"SOCKS5", update::proxy::Type::kSocks5,
       "[" + test::Socks5Granted(kUser, kPassword, kServer.size()) +
           "[\"stall\"]]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer proxy(c.script);
    const std::string port = proxy.Port();
    // The joined form holds the password: what holds it is found as the password.
    FreedMemoryWatch watch({kPassword, kToken});
    watch.Start();
    const std::error_code ec = ThroughProxy(port, kUser, c.type);
    const std::vector<int> finds = watch.Stop();
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_EQ(finds, (std::vector<int>{0, 0}));
    // The proxy did get the credential: the watch had something to find.
    const std::string received = proxy.Received();
    EXPECT_NE(received.find(Hex(c.type == update::proxy::Type::kHttp ? kToken : kPassword)), std::string::npos);
  }
}

}  // namespace

namespace {

// The NTLM exchange through the GSS-API: the password handed to the library, the tokens in
// both directions (the negotiate message, learnt from a first exchange, and the proxy's
// challenge) and the requests and replies that carry them.
TEST(CredentialMemory, NtlmExchangeLeavesNoCopy) {
  const std::string script = test::Steps(
      test::ReadRequest() + test::Send(test::Refusal("Proxy-Authenticate: NTLM\r\n")) +
          test::ReadRequest() +
          test::Send(test::Refusal("Proxy-Authenticate: NTLM " +
                                   std::string(test::kNtlmChallenge) + "\r\n")) +
          test::ReadRequest() + test::Send(test::Granted()),
      "[\"stall\"]");
  const std::string user = "CORP\\proxy-user";
  std::string negotiate;
  {
    ScriptedPeer first(script);
    EXPECT_FALSE(ThroughProxy(first.Port(), user));
    const std::vector<std::string> sent = test::Authorizations(first.Received());
    ASSERT_EQ(sent.size(), 3u);
    negotiate = sent[1].substr(5);
  }
  ScriptedPeer proxy(script);
  const std::string port = proxy.Port();
  FreedMemoryWatch watch({kPassword, negotiate, test::kNtlmChallenge});
  watch.Start();
  const std::error_code ec = ThroughProxy(port, user);
  const std::vector<int> finds = watch.Stop();
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(finds, (std::vector<int>{0, 0, 0}));
  EXPECT_EQ(test::Authorizations(proxy.Received()).size(), 3u);
}

}  // namespace

namespace {

struct Basic {
  std::string user;
  std::string password;
  std::string token;  // Python's base64 of user:password
};

// Credentials of several lengths, short ones that a string keeps inside itself among them.
std::vector<Basic> Credentials() {
  return {
      {kUser, kPassword, kToken},
      {"proxyuser", "Kx7-Qm2pZr9w", "cHJveHl1c2VyOkt4Ny1RbTJwWnI5dw=="},
      {"alice", "Wq8zTk3Lr", "YWxpY2U6V3E4elRrM0xy"},
      {"bob", "T4n9", "Ym9iOlQ0bjk="},
  };
}

// Whether the thread that ran on `stack` left there the password, "user:password" or the token.
void ExpectNoCopy(const test::OwnStack& stack, const Basic& c) {
  const std::string plain = c.user + ":" + c.password;
  EXPECT_EQ(stack.Count(c.password), 0);
  EXPECT_EQ(stack.Count(plain), 0);
  EXPECT_EQ(stack.Count(c.token), 0);
}

// An exchange through a proxy that asks for Basic, run on a thread whose stack the test then reads:
// the stack the thread leaves behind (which the C library keeps for the next thread, and which a
// core holds) has neither the password, nor "user:password", nor the token made of them.
TEST(CredentialMemory, ThreadStackKeepsNoCopy) {
  for (const Basic& c : Credentials()) {
    SCOPED_TRACE(c.token);
    // Inside the tunnel the proxy answers the transport's request itself, with a refusal that the
    // transport logs through the filter of the credential.
    ScriptedPeer proxy("[" + test::HttpGranted() + test::ReadRequest() +
                       test::Send("HTTP/1.1 403 Forbidden\r\nContent-Length: 9\r\nVia: 1.1 p\r\n"
                                  "\r\nForbidden") +
                       "[\"close\"]]");
    update::Attributes::Proxy settings;
    settings.type = update::proxy::Type::kHttp;
    settings.host = "127.0.0.1";
    settings.port = proxy.Port();
    settings.username = c.user;
    settings.password = update::Secret(c.password);
    test::OwnStack stack;
    ASSERT_TRUE(stack.Ready());
    test_support::Exchange x;
    auto job = [&] {
      update::LegacyDownloader transport(10);
      transport.SetProxy(settings);
      x = test_support::RunExchange(transport, kServer, "80", "POST / HTTP/1.0\r\n\r\n");
    };
    ASSERT_TRUE(stack.Run(job));
    EXPECT_FALSE(x.connect) << x.connect.message();
    EXPECT_TRUE(x.read);
    settings.password.Clear();
    // The thread did use this stack, and the proxy got the token.
    EXPECT_GT(stack.Used(), 4096u);
    EXPECT_NE(proxy.Received().find(Hex(c.token)), std::string::npos);
    ExpectNoCopy(stack, c);
  }
}

// Each maker of the Basic token and of "user:password", run alone on a thread whose stack the test
// then reads: the token made by itself, the answer to a 407 that offers Basic, and the forms that
// the filter of a reply's text looks for. Nothing runs after it that would cover what it left, as
// the rest of an exchange does: a copy left in a buffer on the stack is found. What each made is
// compared where it was made, without a copy.
TEST(CredentialMemory, BasicMakersLeaveNoCopyOnTheStack) {
  struct Maker {
    const char* name;
    bool (*make)(const Basic& c);
  };
  const std::vector<Maker> makers = {
      {"BasicToken",
       [](const Basic& c) {
         return update::proxy::BasicToken(c.user, c.password).view() == c.token;
       }},
      {"the answer to a 407 offering Basic",
       [](const Basic& c) {
         update::proxy::http::Authentication auth(
             "proxy.example", update::proxy::Credential{c.user, update::Secret(c.password)},
             update::proxy::kNoDeadline);
         update::Secret value;
         if (!auth.Answer(update::proxy::http::Challenges(kBasicRefusal), value)) return false;
         const std::string_view sent = value.view();
         return sent.substr(0, 6) == "Basic " && sent.substr(6) == c.token;
       }},
      {"the filter's forms",
       [](const Basic& c) {
         { const update::proxy::Secrets secrets(c.user, c.password); }
         return true;
       }},
  };
  for (const Maker& maker : makers) {
    for (const Basic& c : Credentials()) {
      SCOPED_TRACE(std::string(maker.name) + ": " + c.token);
      test::OwnStack stack;
      ASSERT_TRUE(stack.Ready());
      bool made = false;
      auto job = [&] { made = maker.make(c); };
      ASSERT_TRUE(stack.Run(job));
      EXPECT_TRUE(made);
      ExpectNoCopy(stack, c);
    }
  }
}

}  // namespace
