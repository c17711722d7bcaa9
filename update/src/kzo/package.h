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
#include "kzo/package_format.h"

namespace update::kzo {

class Package {
 public:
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
              size_t max_data_size = ObjectFormat::kMaxDataSize,
              size_t max_plain_size = PackageFormat::kMaxPlainSize);
  // Objects that `gate` does not admit are skipped unread from now on (none: every one is read).
  void SetGate(ObjectGate* gate) { gate_ = gate; }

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
