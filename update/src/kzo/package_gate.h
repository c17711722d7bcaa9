// What the push reader of packages (package_reader.h) asks about a response package's head
// before it reads the rest.
#pragma once

#include <cstddef>
#include <system_error>

namespace update::kzo {

// Judges a response package by its head before the rest of it is read, so that a package its
// signed head does not back is cut once that head has arrived instead of after the whole
// announced length.
class PackageGate {
 public:
  virtual ~PackageGate() = default;
  // How many bytes of the package, from its header on, the head takes. `have` bytes are at hand:
  // the package header and the first object's header, or the whole package when it is shorter.
  virtual size_t HeadLength(const char* package, size_t have, std::error_code& ec) = 0;
  // The head (HeadLength bytes) has arrived: an error ends the read with it.
  virtual void JudgeHead(const char* package, size_t size, std::error_code& ec) = 0;
};

}  // namespace update::kzo
