// What the push reader of packages (package_reader.h) asks about a response package's head
// before it reads the rest.
#pragma once

#include <cstddef>
#include <system_error>

#include "kzo/package_head.h"

namespace update::kzo {

// Judges a response package by its head before the rest of it is read, so that a package its
// signed head does not back is cut once that head has arrived instead of after the whole
// announced length. The reader parses the head (package_head.h); the gate judges what it says.
class PackageGate {
 public:
  virtual ~PackageGate() = default;
  // How many bytes of the package, from its header on, the head takes. `head` holds the package
  // header and the first object's header, or the whole package when it is shorter.
  virtual size_t HeadLength(const PackageHead& head, std::error_code& ec) = 0;
  // The head (HeadLength bytes) has arrived: an error ends the read with it.
  virtual void JudgeHead(const PackageHead& head, std::error_code& ec) = 0;
};

}  // namespace update::kzo
