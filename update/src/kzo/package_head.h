// A response package's head as the push reader (package_reader.h) hands it to its head gate
// (package_gate.h), parsed: what the package header announces, and the first object as its
// header describes it. A gate reads the protocol's fields here, never the bytes themselves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <system_error>

#include "kzo/object.h"

namespace update::kzo {

class PackageHead {
 public:
  // How much of the first object's header has arrived, and what it says.
  enum class FirstHeader {
    kCut,     // the package ends before the first object's header does
    kBroken,  // the header is whole, its checksum does not match: nothing of it can be trusted
    kRead,    // First() holds what the header describes
  };

  // The `size` bytes at `bytes`, from the package header on, the header checked. The head reads
  // those bytes, which must outlive it.
  PackageHead(const char* bytes, size_t size);
  PackageHead(const PackageHead&) = delete;
  PackageHead& operator=(const PackageHead&) = delete;

  // The bytes at hand, from the package header on.
  size_t Size() const { return size_; }
  // What the package header announces: the bytes that follow it.
  uint64_t TotalLength() const { return total_length_; }
  FirstHeader FirstState() const { return first_state_; }
  // The first object as its header describes it, when FirstState() is kRead: type, ID,
  // version, and where and how its data is stored (Object::StoredLength, DataOffset, Flags).
  const Object& First() const { return first_; }
  // The first object unpacked into `first`, its data at hand whole (else truncated_object):
  // plain data past `max_data_size` is refused (Object::Unpack, without a line of its own).
  void UnpackFirst(Object& first, size_t max_data_size, std::error_code& ec) const;

 private:
  const char* const bytes_;
  const size_t size_;
  uint64_t total_length_ = 0;
  FirstHeader first_state_ = FirstHeader::kCut;
  Object first_;
};

}  // namespace update::kzo
