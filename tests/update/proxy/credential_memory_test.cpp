// The proxy password in the transport's settings and in the handshakes that send it: once the
// attempt is over and the transport gone, no heap block given back held the password (alone or
// joined to the user name as Basic authentication joins them) or the token made of the two
// (support/freed_memory.h searches every freed block), nor the tokens of an NTLM exchange. The
// proxy is the scripted peer, through HTTP CONNECT and SOCKS5, both asking for the credential.
// And the stack of the thread that ran an exchange holds none of them once the thread has ended.
#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/mman.h>

#include <cstring>
#include <string>
#include <vector>

#include "auth_scripts.h"
#include "peer.h"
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

// The memory of a thread's stack, given to the thread by the test and looked at once it ended.
class OwnStack {
 public:
  static constexpr std::size_t kSize = 1 << 20;
  OwnStack()
      : memory_(mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)) {}
  ~OwnStack() {
    if (memory_ != MAP_FAILED) munmap(memory_, kSize);
  }
  OwnStack(const OwnStack&) = delete;
  OwnStack& operator=(const OwnStack&) = delete;

  bool Ready() const { return memory_ != MAP_FAILED; }

  // Runs `job` on a thread of its own on this stack, and waits for it to end.
  template <typename Job>
  bool Run(Job& job) {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return false;
    const bool set = pthread_attr_setstack(&attr, memory_, kSize) == 0;
    pthread_t thread;
    const bool started =
        set && pthread_create(&thread, &attr,
                              [](void* arg) -> void* {
                                (*static_cast<Job*>(arg))();
                                return nullptr;
                              },
                              &job) == 0;
    pthread_attr_destroy(&attr);
    return started && pthread_join(thread, nullptr) == 0;
  }

  // How much of the stack, from its top, the thread wrote to (mapped zero, it stays zero below).
  std::size_t Used() const {
    const char* begin = static_cast<const char*>(memory_);
    std::size_t lowest = kSize;
    for (std::size_t i = kSize; i > 0; --i) {
      if (begin[i - 1] != 0) lowest = i - 1;
    }
    return kSize - lowest;
  }

  // How many times `text` stands in the stack's memory.
  int Count(const std::string& text) const {
    const char* begin = static_cast<const char*>(memory_);
    const char* end = begin + kSize;
    int count = 0;
    for (const char* at = begin; at + text.size() <= end; ++at) {
      at = static_cast<const char*>(memchr(at, text[0], static_cast<std::size_t>(end - at)));
      if (at == nullptr || at + text.size() > end) break;
      if (std::memcmp(at, text.data(), text.size()) == 0) ++count;
    }
    return count;
  }

 private:
  void* memory_;
};

// An exchange through a proxy that asks for Basic, run on a thread whose stack the test then reads:
// the stack the thread leaves behind (which the C library keeps for the next thread, and which a
// core holds) has neither the password, nor "user:password", nor the token made of them; for
// credentials of several lengths, short ones that a string keeps inside itself among them.
TEST(CredentialMemory, ThreadStackKeepsNoCopy) {
  struct Case {
    std::string user;
    std::string password;
    std::string token;  // Python's base64 of user:password
  };
  const std::vector<Case> cases = {
      {kUser, kPassword, kToken},
      {"proxyuser", "Kx7-Qm2pZr9w", "cHJveHl1c2VyOkt4Ny1RbTJwWnI5dw=="},
      {"alice", "Wq8zTk3Lr", "YWxpY2U6V3E4elRrM0xy"},
      {"bob", "T4n9", "Ym9iOlQ0bjk="},
  };
  for (const Case& c : cases) {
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
    OwnStack stack;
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
    const std::string plain = c.user + ":" + c.password;
    EXPECT_EQ(stack.Count(c.password), 0);
    EXPECT_EQ(stack.Count(plain), 0);
    EXPECT_EQ(stack.Count(c.token), 0);
  }
}

}  // namespace
