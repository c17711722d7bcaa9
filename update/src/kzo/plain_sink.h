// Where an object's plain data goes as it is decoded, below the decoder that writes it and the
// reader and stores that hand it on.
#pragma once

#include <cstddef>
#include <system_error>

namespace update::kzo {

class Object;

// Where an admitted object's plain data goes while it is inflated. Destroyed without Keep, it
// leaves nothing behind.
class PlainSink {
 public:
  virtual ~PlainSink() = default;
  // The next `size` bytes of the object's plain data.
  virtual void Write(const char* data, size_t size, std::error_code& ec) = 0;
  // The plain data is whole and checked: `object` takes it (Object::SetData or
  // Object::SetDataFile).
  virtual void Keep(Object& object, std::error_code& ec) = 0;
};

}  // namespace update::kzo
