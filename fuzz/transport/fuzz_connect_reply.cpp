// The HTTP CONNECT handshake against a proxy whose reply is the fuzzer's bytes. Only a reply
// that begins with "HTTP/1.1 200" opens the tunnel, and no logged line ever shows the
// credential the request carried, however the reply repeats it.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "handshake.h"
#include "log.h"
#include "proxy/http.h"

namespace {

constexpr char kPlain[] = "fuzzuser:fuzzpass";
constexpr char kEncoded[] = "ZnV6enVzZXI6ZnV6enBhc3M=";

void NoCredential(const char* message) {
  if (std::strstr(message, kEncoded) != nullptr || std::strstr(message, kPlain) != nullptr) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::SetLogCheck(&NoCredential);
  const std::error_code ec = fuzz::Handshake(data, size, &update::proxy::http::Start, {"fuzzuser", "fuzzpass"});
  constexpr char kGranted[] = "HTTP/1.1 200";
  const bool granted = size >= sizeof kGranted - 1 &&
                       std::memcmp(data, kGranted, sizeof kGranted - 1) == 0;
  if (!ec && !granted) std::abort();
  return 0;
}
