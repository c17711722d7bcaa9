// Little-endian 32-bit fields of the wire formats, read and written in place in a byte string,
// independently of the program's own encoder. Header only, so that the fuzz targets can use it
// without the rest of the test support.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace test_support {

inline std::uint32_t Get32(const std::string& bytes, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(bytes[at + i]);
  return v;
}

inline void Set32(std::string& bytes, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>(v >> (8 * i));
}

}  // namespace test_support
