#include "kzo/package.h"

#include <cstdint>
#include <cstring>
#include <utility>

#include "kzo/error.h"
#include "kzo/package_reader.h"
#include "kzo/wire.h"

namespace update::kzo {

namespace {

constexpr char kMagic[4] = {'Z', 'Q', 'K', 'V'};

// The body length a package header announces, checked or not (kHeaderSize bytes at head).
uint32_t AnnouncedBodyLength(const char* head) {
  return wire::Load32(head + offsetof(package_hdr, total_length));
}

}  // namespace

void Package::AddObject(std::shared_ptr<Object> object) { objects_.push_back(std::move(object)); }

std::shared_ptr<Object> Package::AddObject() {
  auto object = std::make_shared<Object>();
  objects_.push_back(object);
  return object;
}

void Package::Pack(std::string& out, std::error_code& ec) const {
  ec.clear();
  std::string body;
  std::string packed;
  for (const auto& object : objects_) {
    object->Pack(packed, ec);
    if (ec) return;
    body += packed;
  }
  // Both counts must fit their 32-bit header fields.
  if (body.size() > UINT32_MAX || objects_.size() > UINT32_MAX) {
    ec = error::Code::pack_failed;
    return;
  }

  out.assign(PackageFormat::kHeaderSize, '\0');
  char* h = &out[0];
  std::memcpy(h + offsetof(package_hdr, magic), kMagic, sizeof(kMagic));
  wire::StoreText(h + offsetof(package_hdr, firmware), sizeof(package_hdr::firmware), firmware_);
  wire::Store32(h + offsetof(package_hdr, object_count), static_cast<uint32_t>(objects_.size()));
  wire::Store32(h + offsetof(package_hdr, total_length), static_cast<uint32_t>(body.size()));
  wire::Store32(h + offsetof(package_hdr, header_length), PackageFormat::kHeaderSize);
  wire::StoreText(h + offsetof(package_hdr, timestamp), sizeof(package_hdr::timestamp),
                  wire::UtcNow("%Y%m%d%H%M"));
  PackageFormat::SetHeader(reinterpret_cast<package_hdr*>(h));
  out += body;
}

namespace {

// Every admitted object's plain data kept whole in the object.
class MemoryStore final : public ObjectStore {
 public:
  std::unique_ptr<PlainSink> Open(const Object&, std::error_code& ec) override {
    ec.clear();
    return MemorySink(SIZE_MAX);
  }
};

}  // namespace

void Package::Unpack(const std::string& in, std::error_code& ec, size_t max_data_size,
                     size_t max_plain_size) {
  MemoryStore store;
  PackageReader reader(store, nullptr, gate_, max_data_size, max_plain_size);
  reader.Feed(in.data(), in.size(), ec);
  if (!ec) reader.Finish(ec);
  // A package that is cut short or whose header does not check leaves the list as it was.
  if (ec == error::Code::truncated_package || ec == error::Code::bad_package_header) return;
  objects_ = reader.Objects();
}

uint32_t Package::BodyLength(const char* head, size_t size, std::error_code& ec) {
  if (size < PackageFormat::kHeaderSize ||
      !PackageFormat::HasValidHeader(reinterpret_cast<const package_hdr*>(head))) {
    ec = error::Code::bad_package_header;
    return 0;
  }
  ec.clear();
  return AnnouncedBodyLength(head);
}

}  // namespace update::kzo
