// The HTTP CONNECT handshake against a proxy whose replies are the fuzzer's bytes, played one
// after each request of the client (fuzz::Play::kHttpReplies), so that a 407 is answered and the
// legs of NTLM and Negotiate run. A first reply that is no 407 opens the tunnel exactly when its
// header ends and its status line is one of HTTP/1.0 or HTTP/1.1 with a 2xx status ("HTTP/1.x
// 2dd" and a space or the line's end), read as header_rule.h reads it (a bare CR, there as
// anywhere in a line, is a space), and no logged line ever shows a
// secret of the exchange, however the replies repeat it, as it stands or percent-encoded, in any
// letter case: not the user name and password as Basic joins them, nor the password alone, nor
// four characters in a row of the Basic token, nor any Negotiate or NTLM token the client sent
// (read from what the peer received) or the proxy sent (read from the replies' headers, written
// here apart from the program's reader).
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "handshake_runner.h"
#include "header_rule.h"
#include "log.h"
#include "proxy/http.h"

namespace {

namespace header_rule = fuzz::header_rule;

constexpr char kUser[] = "fuzzuser";
constexpr char kPassword[] = "fuzzpass";
constexpr char kPlain[] = "fuzzuser:fuzzpass";
constexpr char kEncoded[] = "ZnV6enVzZXI6ZnV6enBhc3M=";
constexpr std::size_t kPiece = 4;
// A Negotiate or NTLM token shorter than this is not looked for: the program's own words
// ("token", "NTLM") would match a proxy's token of a few letters.
constexpr std::size_t kMinToken = 16;

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string PercentDecoded(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && HexDigit(text[i + 1]) >= 0 &&
        HexDigit(text[i + 2]) >= 0) {
      out += static_cast<char>(HexDigit(text[i + 1]) * 16 + HexDigit(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

bool StartsNoCase(const std::string& text, std::size_t at, const std::string& prefix) {
  return text.size() - at >= prefix.size() &&
         Lower(text.substr(at, prefix.size())) == Lower(prefix);
}

bool IsBase64(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '+' || c == '/' || c == '=';
}

// The token of "Negotiate TOKEN" or "NTLM TOKEN" (any letter case) standing whole in `element`
// (blanks around it); empty when there is none, or when it is shorter than kMinToken.
std::string TokenOf(const std::string& element) {
  std::size_t at = element.find_first_not_of(" \t");
  if (at == std::string::npos) return "";
  std::size_t scheme = 0;
  if (StartsNoCase(element, at, "Negotiate")) scheme = 9;
  if (StartsNoCase(element, at, "NTLM")) scheme = 4;
  if (scheme == 0) return "";
  at += scheme;
  const std::size_t begin = element.find_first_not_of(" \t", at);
  if (begin == std::string::npos || begin == at) return "";
  std::size_t end = begin;
  while (end < element.size() && IsBase64(element[end])) ++end;
  if (element.find_first_not_of(" \t", end) != std::string::npos) return "";
  return end - begin >= kMinToken ? element.substr(begin, end - begin) : "";
}

// The tokens in the fields named `name` ("Proxy-Authorization", "Proxy-Authenticate") of the
// header at the start of `text`, each value split at its commas.
void TokensIn(std::string_view text, const std::string& name, std::vector<std::string>& tokens) {
  for (const header_rule::Field& field : header_rule::Fields(text)) {
    if (!header_rule::SameNoCase(field.name, name)) continue;
    const std::string& value = field.value;
    std::size_t at = 0;
    for (;;) {
      const std::size_t comma = value.find(',', at);
      const std::string token = TokenOf(value.substr(at, comma - at));
      if (!token.empty()) tokens.push_back(token);
      if (comma == std::string::npos) break;
      at = comma + 1;
    }
  }
}

// Each request the client sent, up to and including its empty line, in order.
std::vector<std::string> Requests(const std::string& sent) {
  std::vector<std::string> requests;
  std::size_t at = 0;
  for (std::size_t end = sent.find("\r\n\r\n"); end != std::string::npos;
       end = sent.find("\r\n\r\n", at)) {
    requests.push_back(sent.substr(at, end + 4 - at));
    at = end + 4;
  }
  return requests;
}

// Every message logged during one input.
std::vector<std::string> logged;

void Keep(const char* message) { logged.emplace_back(message); }

bool Shows(const std::string& text, const std::vector<std::string>& tokens) {
  const std::string lower = Lower(text);
  for (const char* whole : {kPlain, kPassword}) {
    if (lower.find(Lower(whole)) != std::string::npos) return true;
  }
  const std::string basic = kEncoded;
  for (std::size_t at = 0; at + kPiece <= basic.size(); ++at) {
    if (text.find(basic.substr(at, kPiece)) != std::string::npos) return true;
  }
  for (const std::string& token : tokens) {
    if (lower.find(Lower(token)) != std::string::npos) return true;
  }
  return false;
}

// Aborts when a logged message shows a secret of the exchange. The client logs each reply it
// reads ("HTTP proxy response:") after it sent the request the reply answers: from then on the
// tokens of that request and of that reply's challenges are known to it, and looked for; a
// token the client makes later may stand in an earlier line that only repeats the proxy.
void NoSecretShown(const std::string& replies, const std::string& sent) {
  const std::vector<std::string> requests = Requests(sent);
  const std::vector<std::string_view> played = fuzz::HttpReplies(replies);
  std::vector<std::string> tokens;
  std::size_t read = 0;
  for (const std::string& message : logged) {
    if (message.rfind("HTTP proxy response:", 0) == 0) {
      if (read < requests.size()) TokensIn(requests[read], "Proxy-Authorization", tokens);
      if (read < played.size()) TokensIn(played[read], "Proxy-Authenticate", tokens);
      ++read;
    }
    if (Shows(message, tokens) || Shows(PercentDecoded(message), tokens)) std::abort();
  }
}

// Whether the first reply opens the tunnel: a 2xx status line of HTTP/1.0 or HTTP/1.1 and a
// header that ends.
bool Granted(const std::string& reply) {
  const int status = header_rule::Status(reply);
  return status >= 200 && status <= 299 && header_rule::End(reply) != std::string::npos;
}

}  // namespace

// gss-ntlmssp 1.2 fetches a digest from OpenSSL once and never frees it (the same 6 KiB whatever
// the number of inputs): a leak of the library's, not of the program's. It is told by the
// library in its allocation's stack, which only the full unwinder sees through OpenSSL.
extern "C" const char* __lsan_default_suppressions() { return "leak:gssntlmssp.so\n"; }
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  logged.clear();
  fuzz::SetLogCheck(&Keep);
  std::string sent;
  const std::error_code ec =
      fuzz::Handshake(data, size, &update::proxy::http::Start, "update.example.test", kUser,
                      kPassword, &sent, fuzz::Play::kHttpReplies);
  const std::string reply(reinterpret_cast<const char*>(data), size);
  NoSecretShown(reply, sent);
  // A 407 the client may answer, and a later reply grant.
  if (header_rule::Status(reply) == 407) return 0;
  const std::size_t end = header_rule::End(reply);
  // Near the reader's 64 KiB bound the outcome depends on how the reads fell: there only a
  // granted tunnel is checked.
  const bool certain = end == std::string::npos || end <= 60 * 1024;
  const bool expected = Granted(reply);
  if (!ec && !expected) std::abort();
  if (certain && !ec != expected) std::abort();
  return 0;
}
