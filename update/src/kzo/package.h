// A package of the update protocol: a 64-byte header followed by protocol objects one after
// another. One request package goes out and one response package comes back per exchange.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "kzo/object.h"
#include "kzo/object_gate.h"

namespace update::kzo {

// The package header as it lies on the wire: integers unsigned 32-bit little-endian, text fields
// padded with zero bytes and not terminated. A transport reads these 64 bytes first, checks them
// with Package::HasValidHeader and then reads `total_length` more bytes.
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

class Package {
 public:
  static constexpr size_t kHeaderSize = sizeof(package_hdr);
  // Largest plain data all objects of one package may come to together. The bound on each
  // object alone is not enough: a few megabytes of compressed objects could still inflate to
  // one bound each. An object that would take the total past it is refused as one past its own
  // bound is, whatever its storage form.
  static constexpr size_t kMaxPlainSize = Object::kMaxDataSize;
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

  Package() = default;

  const std::vector<std::shared_ptr<Object>>& Objects() const { return objects_; }
  void SetFirmware(const std::string& firmware) { firmware_ = firmware; }
  // Appends the object itself (shared, not copied).
  void AddObject(std::shared_ptr<Object> object);
  // Appends a new object and returns it.
  std::shared_ptr<Object> AddObject();

  // Writes header and packed objects into `out`; on failure `out` is left untouched.
  void Pack(std::string& out, std::error_code& ec) const;
  // Replaces the object list by the objects of the package in `in`, each with its plain data in
  // memory (a PackageReader fed the whole of `in`). An object that fails its own checks is
  // logged and left out; the package still succeeds. No object's plain data may inflate past
  // `max_data_size`, nor the plain data of all objects kept past `max_plain_size`.
  void Unpack(const std::string& in, std::error_code& ec,
              size_t max_data_size = Object::kMaxDataSize, size_t max_plain_size = kMaxPlainSize);
  // Objects that `gate` does not admit are skipped unread from now on (none: every one is read).
  void SetGate(ObjectGate* gate) { gate_ = gate; }

  static void SetHeader(package_hdr* header);
  static bool HasValidHeader(const package_hdr* header);

  // How a package is framed on the wire: the number of bytes that follow the package header at
  // `head` (`size` bytes at hand), or protocol error 7 when less than a header is at hand or the
  // header does not check. A transport reads that many more bytes; Unpack checks the same.
  static uint32_t BodyLength(const char* head, size_t size, std::error_code& ec);

 private:
  std::string firmware_;
  std::vector<std::shared_ptr<Object>> objects_;
  ObjectGate* gate_ = nullptr;
};

}  // namespace update::kzo
