#include "kzo/package.h"

#include <algorithm>
#include <cstring>
#include <type_traits>
#include <utility>

#include "kzo/error.h"
#include "kzo/wire.h"
#include "vlkc_log.h"

namespace update::kzo {

namespace {

constexpr char kMagic[4] = {'Z', 'Q', 'K', 'V'};
constexpr char kHeaderSalt[4] = {'M', '5', 't', 'Q'};

// The body length a package header announces, checked or not (kHeaderSize bytes at head).
uint32_t AnnouncedBodyLength(const char* head) {
  return wire::Load32(head + offsetof(__package_hdr, total_length));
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

  out.assign(kHeaderSize, '\0');
  char* h = &out[0];
  std::memcpy(h + offsetof(__package_hdr, magic), kMagic, sizeof(kMagic));
  wire::StoreText(h + offsetof(__package_hdr, firmware), sizeof(__package_hdr::firmware),
                  firmware_);
  wire::Store32(h + offsetof(__package_hdr, object_count), static_cast<uint32_t>(objects_.size()));
  wire::Store32(h + offsetof(__package_hdr, total_length), static_cast<uint32_t>(body.size()));
  wire::Store32(h + offsetof(__package_hdr, header_length), kHeaderSize);
  wire::StoreText(h + offsetof(__package_hdr, timestamp), sizeof(__package_hdr::timestamp),
                  wire::UtcNow("%Y%m%d%H%M"));
  SetHeader(reinterpret_cast<__package_hdr*>(h));
  out += body;
}

void Package::Unpack(const std::string& in, std::error_code& ec, size_t max_data_size,
                     size_t max_plain_size) {
  UnpackBytes(in.data(), in.size(), ec, max_data_size, max_plain_size);
}

void Package::Unpack(std::string&& in, std::error_code& ec, size_t max_data_size,
                     size_t max_plain_size) {
  UnpackBytes(&in[0], in.size(), ec, max_data_size, max_plain_size);
}

// Whether the gate lets the object at `header` be unpacked, within `max` bytes of plain data,
// with its digest computed where the gate asks for it. A header that does not check is left to
// Unpack, which fails it as before.
bool Package::Admitted(const void* header, bool logged, size_t& max, Object& object) {
  Object described;
  if (!described.ReadHeader(static_cast<const __object_hdr*>(header))) return true;
  bool digest = false;
  if (!gate_->Admit(described, logged, max, digest)) return false;
  if (digest) object.ComputeDigest();
  return true;
}

// Why the package header fails the bytes at hand: the package cut short before its header ends
// or before the length it announces, or a header that does not check; none when it holds.
std::error_code Package::HeadError(const char* base, uint64_t size) {
  if (size < kHeaderSize) return error::Code::truncated_package;
  if (size < kHeaderSize + uint64_t{AnnouncedBodyLength(base)}) {
    return error::Code::truncated_package;
  }
  if (!HasValidHeader(reinterpret_cast<const __package_hdr*>(base))) {
    return error::Code::bad_package_header;
  }
  return {};
}

template <typename Byte>
void Package::UnpackBytes(Byte* base, size_t in_size, std::error_code& ec, size_t max_data_size,
                          size_t max_plain_size) {
  ec.clear();
  // Every offset and length below is a 64-bit sum of 32-bit wire values, checked against the
  // bytes at hand before anything is read through it.
  const uint64_t size = in_size;
  ec = HeadError(base, size);
  if (ec) return;
  objects_.clear();

  // Plain data the objects kept so far leave for the next ones.
  size_t plain_left = max_plain_size;
  const uint32_t count = wire::Load32(base + offsetof(__package_hdr, object_count));
  uint64_t start = wire::Load32(base + offsetof(__package_hdr, header_length));
  // Objects past the bound are still walked, so that a package cut short fails as before.
  uint32_t dropped = 0;
  uint32_t unlogged = 0;
  uint32_t unlogged_failed = 0;
  for (uint32_t i = 0; i < count; ++i) {
    if (start + Object::kHeaderSize > size) {
      ec = error::Code::truncated_object;
      break;
    }
    Byte* h = base + start;
    const uint64_t data_offset = wire::Load32(h + offsetof(__object_hdr, data_offset));
    const uint64_t data_length = wire::Load32(h + offsetof(__object_hdr, data_length));
    // Data that starts inside its own header would let the walk stand still (or step back) and
    // read the same bytes as object after object: refuse it like an object past the end.
    if (data_offset < Object::kHeaderSize || start + data_offset + data_length > size) {
      ec = error::Code::truncated_object;
      break;
    }
    if (i >= kMaxObjects) {
      ++dropped;
      start += data_offset + data_length;
      continue;
    }
    const bool logged = i < kMaxObjectsLogged;
    auto object = std::make_shared<Object>();
    std::error_code object_ec;
    size_t object_max = std::min(max_data_size, plain_left);
    if (gate_ != nullptr && !Admitted(h, logged, object_max, *object)) {
      start += data_offset + data_length;
      continue;
    }
    if (!logged) ++unlogged;
    if constexpr (std::is_const_v<Byte>) {
      object->Unpack(reinterpret_cast<const __object_hdr*>(h), object_ec, object_max, logged);
    } else {
      object->UnpackGivenUp(reinterpret_cast<__object_hdr*>(h), object_ec, object_max, logged);
    }
    if (object_ec) {
      if (logged) {
        VLKC_LOG(VLKC_LOG_ERROR, "Failed to unpack object: %s", object_ec.message().c_str());
      } else {
        ++unlogged_failed;
      }
    } else {
      plain_left -= std::min(plain_left, object->Data().size());
      objects_.push_back(std::move(object));
    }
    start += data_offset + data_length;
  }
  if (unlogged > 0) {
    VLKC_LOG(VLKC_LOG_WARNING,
             "Unpacked objects past the first %u of the package without a line each: %u (%u "
             "failed)",
             static_cast<unsigned>(kMaxObjectsLogged), static_cast<unsigned>(unlogged),
             static_cast<unsigned>(unlogged_failed));
  }
  if (dropped > 0) {
    VLKC_LOG(VLKC_LOG_WARNING, "Dropped objects past the first %u of the package: %u",
             static_cast<unsigned>(kMaxObjects), static_cast<unsigned>(dropped));
  }
}

void Package::SetHeader(__package_hdr* header) {
  wire::SetSaltedChecksum(header, sizeof(__package_hdr), kHeaderSalt);
}

bool Package::HasValidHeader(const __package_hdr* header) {
  return wire::HasSaltedChecksum(header, sizeof(__package_hdr), kHeaderSalt);
}

uint32_t Package::BodyLength(const char* head, size_t size, std::error_code& ec) {
  if (size < kHeaderSize || !HasValidHeader(reinterpret_cast<const __package_hdr*>(head))) {
    ec = error::Code::bad_package_header;
    return 0;
  }
  ec.clear();
  return AnnouncedBodyLength(head);
}

}  // namespace update::kzo
