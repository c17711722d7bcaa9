// The SOCKS5 handshake against a proxy whose bytes (method choice, authentication reply,
// connection reply) are the fuzzer's. The outcome must be what an independent reading of the
// same bytes gives: the tunnel opens exactly when every reply is complete, has an address type
// of RFC 1928's, and grants it.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "handshake_runner.h"
#include "proxy/socks5.h"

namespace {

// Whether a proxy sending `data` grants the tunnel to a client that offers methods 0 and 2.
bool Grants(const std::uint8_t* data, std::size_t size) {
  std::size_t at = 0;
  if (size < 2 || data[0] != 5) return false;
  if (data[1] == 2) {
    // The 2-byte authentication reply: a status other than 0 is a refusal.
    if (size < 4 || data[3] != 0) return false;
    at = 4;
  } else if (data[1] == 0) {
    at = 2;
  } else {
    return false;
  }
  if (size < at + 4 || data[at] != 5 || data[at + 1] != 0) return false;
  std::size_t payload = 2;
  switch (data[at + 3]) {
    case 1: payload += 4; break;
    case 4: payload += 16; break;
    case 3:
      if (size < at + 5) return false;
      payload += 1 + data[at + 4];
      break;
    default: return false;  // no length is known for any other type: nothing is granted
  }
  return size >= at + 4 + payload;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::error_code ec = fuzz::Handshake(data, size, &update::proxy::socks5::Start, "update.example.test", "u", "p");
  if (!ec != Grants(data, size)) std::abort();
  return 0;
}
