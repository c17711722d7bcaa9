// What the protocol fixes of an object apart from any one object: its 128-byte header as it lies
// on the wire and the header's check, the storage flags, the bound on its plain data. Object
// (object.h), the decoder (object_decoder.h) and every other reader of an object spell them here,
// under this one name.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kzo/wire.h"

namespace update::kzo {

// The object header as it lies on the wire: integers unsigned 32-bit little-endian, text fields
// padded with zero bytes and not terminated.
struct object_hdr {
  char type[4];
  char description[20];
  char version[20];
  uint32_t flags;
  uint32_t data_length;
  uint32_t data_offset;
  char firmware[8];
  char reserved[56];
  uint32_t data_checksum;
  uint32_t header_checksum;
};
static_assert(sizeof(object_hdr) == 128, "the object header is 128 bytes on the wire");
static_assert(offsetof(object_hdr, header_checksum) == 124, "the checksum ends the header");

struct ObjectFormat {
  static constexpr size_t kHeaderSize = sizeof(object_hdr);
  static constexpr char kHeaderSalt[4] = {'R', '7', 'k', 'W'};
  // Storage flags; every other bit is ignored on reading.
  static constexpr int kEnciphered = 0x10000;
  static constexpr int kCompressed = 0x1;
  // Largest plain data one object may inflate to. Deflate expands up to about 1000:1, so without
  // a bound a few megabytes on the wire could claim all memory; past it the object is refused.
  static constexpr size_t kMaxDataSize = size_t{1} << 30;

  static void SetHeader(object_hdr* header) {
    wire::SetSaltedChecksum(header, sizeof(object_hdr), kHeaderSalt);
  }
  static bool HasValidHeader(const object_hdr* header) {
    return wire::HasSaltedChecksum(header, sizeof(object_hdr), kHeaderSalt);
  }
};

}  // namespace update::kzo
