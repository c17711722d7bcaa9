/*
 * Parses the head of a response package from the bytes at hand. Once the 64-byte package header is
 * in, it reads the announced body length. Once the first object's 128-byte header is also in, it
 * reads that header and records whether it checks. UnpackFirst unpacks that object only when its
 * header was read and its data lies wholly within the bytes at hand.
 */
#include "kzo/package_head.h"

#include <cstddef>

#include "kzo/error.h"
#include "kzo/object_format.h"
#include "kzo/package_format.h"
#include "kzo/wire.h"

namespace update::kzo {

namespace {

const object_hdr* FirstHeaderAt(const char* package) {
  return reinterpret_cast<const object_hdr*>(package + PackageFormat::kHeaderSize);
}

}  // namespace

PackageHead::PackageHead(const char* bytes, size_t size) : bytes_(bytes), size_(size) {
  if (size_ < PackageFormat::kHeaderSize) return;
  total_length_ = wire::Load32(bytes_ + offsetof(package_hdr, total_length));
  // With fewer than 192 bytes at hand, first_state_ stays kCut.
  if (size_ < PackageFormat::kHeaderSize + ObjectFormat::kHeaderSize) return;
  first_state_ =
      first_.ReadHeader(FirstHeaderAt(bytes_)) ? FirstHeader::kRead : FirstHeader::kBroken;
}

void PackageHead::UnpackFirst(Object& first, size_t max_data_size, std::error_code& ec) const {
  ec.clear();
  // For example, a data offset of 128 and a stored length of 100 give an end of 64+128+100=292, so
  // 291 bytes at hand fail with truncated_object.
  const uint64_t end = uint64_t{PackageFormat::kHeaderSize} + first_.DataOffset() +
                       first_.StoredLength();
  if (first_state_ != FirstHeader::kRead || end > size_) {
    ec = error::Code::truncated_object;
    return;
  }
  first.Unpack(FirstHeaderAt(bytes_), ec, max_data_size, false);
}

}  // namespace update::kzo
