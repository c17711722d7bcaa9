// The SOCKS4 handshake against a proxy whose reply is the fuzzer's bytes: only 00 5A grants
// the tunnel, and every other reply ends the handshake with an error of its own.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "handshake_runner.h"
#include "proxy/socks4.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::error_code ec =
      fuzz::Handshake(data, size, &update::proxy::socks4::Start, "192.0.2.1", "", "");
  const bool granted = size >= 8 && data[0] == 0 && data[1] == 0x5A;
  if (!ec != granted) std::abort();
  if (size >= 8 && ec.category() != update::proxy::socks4::error::socks4_category()) std::abort();
  return 0;
}
