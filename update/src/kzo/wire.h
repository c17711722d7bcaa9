// Byte-level access to the protocol's little-endian headers. Headers inside a received package
// start at any byte offset, so fields are read and written through byte copies, never through
// (possibly misaligned) struct members.
#pragma once

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>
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

// The current UTC time in a strftime format (the headers' version and time stamp texts).
inline std::string UtcNow(const char* format) {
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char text[32] = {};
  std::strftime(text, sizeof(text), format, &utc);
  return text;
}

// Both headers end in a salted CRC-32: the checksum over every byte before it, continued over
// four salt bytes. Writing the salt into the checksum field first and taking CRC-32 over the
// whole header gives the same value.
inline void SetSaltedChecksum(void* header, size_t size, const char (&salt)[4]) {
  auto* h = static_cast<unsigned char*>(header);
  std::memcpy(h + size - 4, salt, 4);
  Store32(h + size - 4, static_cast<uint32_t>(crc32(0L, h, static_cast<uInt>(size))));
}

inline bool HasSaltedChecksum(const void* header, size_t size, const char (&salt)[4]) {
  const auto* h = static_cast<const unsigned char*>(header);
  uLong crc = crc32(0L, h, static_cast<uInt>(size - 4));
  crc = crc32(crc, reinterpret_cast<const unsigned char*>(salt), 4);
  return static_cast<uint32_t>(crc) == Load32(h + size - 4);
}

}  // namespace update::kzo::wire
