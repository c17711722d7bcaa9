// What the protocol fixes of a package apart from any one package: its 64-byte header as it lies
// on the wire and the header's check, and the bounds every reader of a package keeps. Package
// (package.h), its push reader (package_reader.h) and every other reader of a package spell them
// here, under this one name.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kzo/object_format.h"
#include "kzo/wire.h"

namespace update::kzo {

// The package header as it lies on the wire: integers unsigned 32-bit little-endian, text fields
// padded with zero bytes and not terminated. A transport reads these 64 bytes first, checks them
// with PackageFormat::HasValidHeader and then reads `total_length` more bytes.
struct package_hdr {
  char magic[4];
  char firmware[8];
  uint32_t object_count;
  uint32_t total_length;
  uint32_t header_length;
  char timestamp[12];
  char reserved[24];
  uint32_t header_checksum;
};
static_assert(sizeof(package_hdr) == 64, "the package header is 64 bytes on the wire");
static_assert(offsetof(package_hdr, header_checksum) == 60, "the checksum ends the header");

struct PackageFormat {
  static constexpr size_t kHeaderSize = sizeof(package_hdr);
  static constexpr char kHeaderSalt[4] = {'M', '5', 't', 'Q'};
  // Largest plain data all objects of one package may come to together. The bound on each
  // object alone is not enough: a few megabytes of compressed objects could still inflate to
  // one bound each. An object that would take the total past it is refused as one past its own
  // bound is, whatever its storage form.
  static constexpr size_t kMaxPlainSize = ObjectFormat::kMaxDataSize;
  // Most objects of one package that are unpacked. Each one kept costs memory beyond its bytes
  // and log lines of its own, while a header-only object costs the server 128 bytes: without a
  // bound a package at the size limit could carry millions. A real response holds one object per
  // component asked for and a few delta files, a few dozen at most; the objects past this
  // count are dropped unread, with one line that says how many.
  static constexpr uint32_t kMaxObjects = 4096;
  // Most objects of one package that get lines of their own, here and where the run hands them
  // on. Each kept object would otherwise cost two or three lines, so a package at the object
  // bound could write some ten thousand; past this count the objects are counted in one line.
  static constexpr uint32_t kMaxObjectsLogged = 256;

  static void SetHeader(package_hdr* header) {
    wire::SetSaltedChecksum(header, sizeof(package_hdr), kHeaderSalt);
  }
  static bool HasValidHeader(const package_hdr* header) {
    return wire::HasSaltedChecksum(header, sizeof(package_hdr), kHeaderSalt);
  }
};

}  // namespace update::kzo
