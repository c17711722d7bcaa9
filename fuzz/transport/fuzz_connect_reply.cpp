// The HTTP CONNECT handshake against a proxy whose reply is the fuzzer's bytes. Only a reply
// that begins with "HTTP/1.1 200" opens the tunnel, and no logged line ever shows the
// credential the request carried, however the reply repeats it: not a whole copy of it in plain
// text, and not four characters in a row of the token, as they stand or percent-encoded.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "handshake_runner.h"
#include "log.h"
#include "proxy/http.h"

namespace {

constexpr char kPlain[] = "fuzzuser:fuzzpass";
constexpr char kEncoded[] = "ZnV6enVzZXI6ZnV6enBhc3M=";
constexpr std::size_t kPiece = 4;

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

bool Shows(const std::string& text) {
  if (text.find(kPlain) != std::string::npos) return true;
  const std::string token = kEncoded;
  for (std::size_t at = 0; at + kPiece <= token.size(); ++at) {
    if (text.find(token.substr(at, kPiece)) != std::string::npos) return true;
  }
  return false;
}

void NoCredential(const char* message) {
  const std::string text = message;
  if (Shows(text) || Shows(PercentDecoded(text))) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::SetLogCheck(&NoCredential);
  const std::error_code ec = fuzz::Handshake(data, size, &update::proxy::http::Start, "update.example.test", "fuzzuser",
                                             "fuzzpass");
  constexpr char kGranted[] = "HTTP/1.1 200";
  const bool granted = size >= sizeof kGranted - 1 &&
                       std::memcmp(data, kGranted, sizeof kGranted - 1) == 0;
  if (!ec && !granted) std::abort();
  return 0;
}
