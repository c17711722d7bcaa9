// The HTTP CONNECT handshake against a proxy whose reply is the fuzzer's bytes. A reply opens
// the tunnel exactly when its header ends and it begins with an HTTP/1.0 or HTTP/1.1 status line
// of a 2xx status ("HTTP/1.x 2dd" and a space or the line's end), and no logged line ever shows the
// credential the request carried, however the reply repeats it: not a whole copy of it in plain
// text, and not four characters in a row of the token, as they stand or percent-encoded.
#include <cctype>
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

// Written apart from the program's reader, character by character, as the oracle.
bool Granted(const std::string& reply) {
  if (reply.size() < 13) return false;
  const bool version = reply.compare(0, 9, "HTTP/1.0 ") == 0 || reply.compare(0, 9, "HTTP/1.1 ") == 0;
  const bool code = reply[9] == '2' && std::isdigit(static_cast<unsigned char>(reply[10])) &&
                    std::isdigit(static_cast<unsigned char>(reply[11]));
  const bool end = reply[12] == ' ' || reply[12] == '\r' || reply[12] == '\n';
  return version && code && end;
}

// Where the reply header ends, past its empty line; npos when it never does.
std::size_t HeaderEnd(const std::string& reply) {
  const std::size_t at = reply.find("\r\n\r\n");
  return at == std::string::npos ? at : at + 4;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::SetLogCheck(&NoCredential);
  const std::error_code ec = fuzz::Handshake(data, size, &update::proxy::http::Start, "update.example.test", "fuzzuser",
                                             "fuzzpass");
  const std::string reply(reinterpret_cast<const char*>(data), size);
  const std::size_t end = HeaderEnd(reply);
  // Near the reader's 64 KiB bound the outcome depends on how the reads fell: there only a
  // granted tunnel is checked.
  const bool certain = end == std::string::npos || end <= 60 * 1024;
  const bool expected = Granted(reply) && end != std::string::npos;
  if (!ec && !expected) std::abort();
  if (certain && !ec != expected) std::abort();
  return 0;
}
