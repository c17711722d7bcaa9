// Where a transport puts a response package as it arrives: the bytes in order, from the package
// header on, in pieces of whatever size the connection gives. The exchange's sink unpacks them
// as they come (kzo/package_reader.h), so that no transport holds the package.
#pragma once

#include <cstddef>
#include <system_error>

namespace update {

class PackageSink {
 public:
  virtual ~PackageSink() = default;
  // The next `size` bytes of the package. An error ends the read with it (a signed head that
  // does not back the package).
  virtual void Take(const char* data, std::size_t size, std::error_code& ec) = 0;
};

}  // namespace update
