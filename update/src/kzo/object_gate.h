// What a package's reader (package_reader.h, Package::SetGate) asks about each object from its
// header alone, before the object's data is read.
#pragma once

#include <cstddef>

#include "kzo/deferred_log.h"

namespace update::kzo {

class Object;

// What a caller decides about each object of a package before its data is unpacked, from its
// header alone (`described` holds type, description, version and firmware): whether to unpack it
// at all, the most plain data it may come to (`max_data_size`, which it may lower: a bound it
// lowers is named in the lines as the object's signed length), and
// whether its SHA-256 is computed with its checksum (`digest`, Object::DataDigest). `logged`
// says whether the object is among those that get lines of their own
// (PackageFormat::kMaxObjectsLogged); such lines go into `log`, kept back with the package's own
// until the whole package has been read.
class ObjectGate {
 public:
  virtual ~ObjectGate() = default;
  virtual bool Admit(const Object& described, bool logged, size_t& max_data_size, bool& digest,
                     DeferredLog& log) = 0;
};

}  // namespace update::kzo
