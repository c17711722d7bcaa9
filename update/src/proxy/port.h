// The port number that goes into a SOCKS request, from the server's port text.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>

namespace update::proxy::internal {

// The decimal value of the text, low 16 bits; text that is not a number gives 0.
inline std::uint16_t PortNumber(const std::string& text) {
  return static_cast<std::uint16_t>(std::strtoull(text.c_str(), nullptr, 10) & 0xFFFFu);
}

}  // namespace update::proxy::internal
