// Byte-level access to the protocol's little-endian headers. Headers inside a received package
// start at any byte offset, so fields are read and written through byte copies, never through
// (possibly misaligned) struct members.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

namespace update::kzo::wire {

inline uint32_t Load32(const void* p) {
  const auto* b = static_cast<const unsigned char*>(p);
  return uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
}

inline void Store32(void* p, uint32_t value) {
  auto* b = static_cast<unsigned char*>(p);
  b[0] = static_cast<unsigned char>(value);
  b[1] = static_cast<unsigned char>(value >> 8);
  b[2] = static_cast<unsigned char>(value >> 16);
  b[3] = static_cast<unsigned char>(value >> 24);
}

// Copies a text into a fixed-width field: cut at the width, the rest left as it is (zero).
inline void StoreText(void* field, size_t width, const std::string& text) {
  std::memcpy(field, text.data(), text.size() < width ? text.size() : width);
}

}  // namespace update::kzo::wire
