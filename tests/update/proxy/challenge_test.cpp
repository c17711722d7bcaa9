// The challenges of a 407's Proxy-Authenticate headers, what its header says of the connection,
// and the strict Base64 reading of a challenge's token.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "proxy/challenge.h"
#include "proxy/credential.h"

namespace {

using update::proxy::http::Challenges;
using update::proxy::http::ContinuationOf;

// A challenge as the table writes it: "scheme", "scheme token" or "scheme[name=value;...]".
std::string Written(const std::vector<update::proxy::http::Challenge>& challenges) {
  std::string out;
  for (const auto& c : challenges) {
    if (!out.empty()) out += " | ";
    out += c.scheme;
    if (!c.token.empty()) out += " " + std::string(c.token.view());
    if (!c.params.empty()) {
      out += "[";
      for (const auto& [name, value] : c.params) out += name + "=" + value + ";";
      out += "]";
    }
  }
  return out;
}

TEST(ProxyChallenge, Parsed) {
  struct Case {
    std::string header;
    std::string challenges;
  };
  const std::string status = "HTTP/1.1 407 Proxy Authentication Required\r\n";
  const std::vector<Case> cases = {
      {"Proxy-Authenticate: Negotiate\r\n", "Negotiate"},
      {"Proxy-Authenticate: NTLM TlRMTVNTUAACAAAA\r\n", "NTLM TlRMTVNTUAACAAAA"},
      // Padding belongs to the token.
      {"Proxy-Authenticate: Negotiate oYG2MIGzoAMKAQA=\r\n", "Negotiate oYG2MIGzoAMKAQA="},
      // Several header lines, names in any case, in the proxy's order.
      {"Proxy-Authenticate: Negotiate\r\nVia: x\r\nproxy-authenticate: NTLM\r\n"
       "PROXY-AUTHENTICATE: Basic realm=\"p\"\r\n",
       "Negotiate | NTLM | Basic[realm=p;]"},
      // Several challenges in one line, parameters between them, a comma inside quotes.
      {"Proxy-Authenticate: Basic realm=\"a, b\", charset=UTF-8, Negotiate, NTLM\r\n",
       "Basic[realm=a, b;charset=UTF-8;] | Negotiate | NTLM"},
      {"Proxy-Authenticate: Digest realm=\"p\", qop=\"auth,auth-int\", nonce=\"x\\\"y\", "
       "algorithm=MD5, Basic realm=p\r\n",
       "Digest[realm=p;qop=auth,auth-int;nonce=x\"y;algorithm=MD5;] | Basic[realm=p;]"},
      // Blanks around the equals sign, empty elements, a scheme with a token and then another.
      {"Proxy-Authenticate: ,, Basic realm = \"p\" ,  , NTLM abc=, Negotiate\r\n",
       "Basic[realm=p;] | NTLM abc= | Negotiate"},
      // A continuation line goes on the value before it.
      {"Proxy-Authenticate: Basic\r\n realm=\"p\", NTLM\r\n", "Basic[realm=p;] | NTLM"},
      // What is not a challenge is passed over.
      {"Proxy-Authenticate: \r\nProxy-Authenticate: =x, \"q\", Negotiate\r\n", "Negotiate"},
      {"Proxy-Authenticate: Basic realm=\"unterminated\r\n", "Basic[realm=unterminated;]"},
      {"WWW-Authenticate: Basic\r\nX-Proxy-Authenticate: NTLM\r\n", ""},
      {"", ""},
      // The header read as every reader reads it: a lone CR ends no line, white space before
      // the colon makes no field, a LF alone ends a line, the first empty line ends the header.
      {"Via: x\rProxy-Authenticate: NTLM\r\nProxy-Authenticate: Basic\r\n", "Basic"},
      {"Proxy-Authenticate: Negotiate\rNTLM\r\n", "Negotiate NTLM"},
      {"Proxy-Authenticate : NTLM\r\nProxy-Authenticate: Basic\r\n", "Basic"},
      {"Proxy-Authenticate: NTLM\nProxy-Authenticate: Basic\n", "NTLM | Basic"},
      {"Proxy-Authenticate: NTLM\n\nProxy-Authenticate: Basic\r\n", "NTLM"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Written(Challenges(status + c.header + "\r\n")), c.challenges) << c.header;
  }
  // The status line is no header line.
  EXPECT_EQ(Written(Challenges("Proxy-Authenticate: NTLM\r\n\r\n")), "");
}

TEST(ProxyChallenge, Continuation) {
  struct Case {
    std::string header;
    bool keep_alive;
    std::size_t body;
  };
  const std::vector<Case> cases = {
      {"HTTP/1.1 407 x\r\nContent-Length: 12\r\n", true, 12},
      {"HTTP/1.1 407 x\r\nContent-Length: 0\r\n", true, 0},
      {"HTTP/1.1 407 x\r\nContent-Length: 12\r\nContent-Length: 12\r\n", true, 12},
      {"HTTP/1.1 407 x\r\nConnection: keep-alive\r\ncontent-length:100\r\n", true, 100},
      {"HTTP/1.1 407 x\r\nContent-Length: 65536\r\n", true, 65536},
      // Without a body length, with one too long or unclear, the connection is given up.
      {"HTTP/1.1 407 x\r\n", false, 0},
      {"HTTP/1.1 407 x\r\nContent-Length: 65537\r\n", false, 0},
      {"HTTP/1.1 407 x\r\nContent-Length: 99999999999999999999999\r\n", false, 0},
      {"HTTP/1.1 407 x\r\nContent-Length: 12\r\nContent-Length: 13\r\n", false, 0},
      {"HTTP/1.1 407 x\r\nContent-Length: -1\r\n", false, 0},
      {"HTTP/1.1 407 x\r\nContent-Length: 1 2\r\n", false, 0},
      {"HTTP/1.1 407 x\r\nContent-Length: 12\r\nTransfer-Encoding: chunked\r\n", false, 0},
      // The proxy closes.
      {"HTTP/1.1 407 x\r\nConnection: close\r\nContent-Length: 12\r\n", false, 0},
      {"HTTP/1.1 407 x\r\nProxy-Connection: Keep-Alive, Close\r\nContent-Length: 12\r\n", false,
       0},
      // HTTP/1.0 keeps the connection only when it says so.
      {"HTTP/1.0 407 x\r\nContent-Length: 12\r\n", false, 0},
      {"HTTP/1.0 407 x\r\nProxy-Connection: keep-alive\r\nContent-Length: 12\r\n", true, 12},
  };
  for (const Case& c : cases) {
    const auto next = ContinuationOf(c.header + "\r\n", 64 * 1024);
    EXPECT_EQ(next.keep_alive, c.keep_alive) << c.header;
    if (c.keep_alive) {
      EXPECT_EQ(next.body, c.body) << c.header;
    }
  }
}

// Expected bytes from Python's base64.b64decode.
TEST(ProxyChallenge, Base64Tokens) {
  struct Case {
    std::string text;
    bool valid;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"TlRMTVNTUAAB", true, std::string("NTLMSSP\0\1", 9)},
      {"YQ==", true, "a"},
      {"YWI=", true, "ab"},
      {"YWJj", true, "abc"},
      {"+/+/", true, "\xfb\xff\xbf"},
      {"", false, ""},
      {"YQ", false, ""},
      {"YQ=", false, ""},
      {"Y===", false, ""},
      {"YQ=a", false, ""},
      {"YW J", false, ""},
      {"YWJ\n", false, ""},
      {"YW-_", false, ""},
      {"a\xc3\xa4==", false, ""},
  };
  for (const Case& c : cases) {
    update::Secret bytes;
    EXPECT_EQ(update::proxy::FromBase64(c.text, bytes), c.valid) << c.text;
    EXPECT_EQ(bytes.view(), c.bytes) << c.text;
  }
}

}  // namespace
