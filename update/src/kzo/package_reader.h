// The push reader of a response package: fed the package's bytes as they arrive, in pieces of
// any size, it walks the package with the same checks, bounds and errors as a walk over the
// whole bytes, deciphers and inflates each object it admits as its bytes come, and hands the
// plain data to a store (on disk in the run) instead of holding it. Memory does not grow with
// the package: a window of cipher text, the inflate buffer and the head a gate asks for. Nor
// does the store's: an object is refused by its header when its stored length alone says that it
// is longer than its bound (stored as it is, or only enciphered), and is otherwise cut before a
// byte past the bound reaches the store.
//
// What the package says of its objects is not logged as it is read but kept back: a read that
// fails afterwards must report only its own failure, as it did when the whole package was read
// before it was looked at.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "kzo/object.h"
#include "kzo/object_gate.h"
#include "kzo/object_store.h"
#include "kzo/package_format.h"
#include "kzo/package_gate.h"
#include "kzo/plain_sink.h"

namespace update::kzo {

// A sink that keeps the plain data in the object itself, up to `max_size` bytes; data past that
// is counted (Object::DataSize) but not kept.
std::unique_ptr<PlainSink> MemorySink(size_t max_size = ObjectFormat::kMaxDataSize);

class PackageReader {
 public:
  // `head_gate` (may be null) judges the head as soon as it is in; `object_gate` (may be null)
  // admits each object as Package::SetGate does. The bounds are those of Package::Unpack.
  PackageReader(ObjectStore& store, PackageGate* head_gate, ObjectGate* object_gate,
                size_t max_data_size = ObjectFormat::kMaxDataSize,
                size_t max_plain_size = PackageFormat::kMaxPlainSize);
  ~PackageReader();
  PackageReader(const PackageReader&) = delete;
  PackageReader& operator=(const PackageReader&) = delete;

  // The next `size` bytes of the package, from its header on. Only the head gate's refusal comes
  // back here, and ends the read; every other fault of the package is kept for Finish while the
  // rest of it is taken and dropped, so that the read goes on to the announced length. Bytes past
  // the announced length are not part of the package and are ignored.
  void Feed(const char* data, size_t size, std::error_code& ec);

  // The read succeeded: the lines kept back are written, in the order a walk over the whole
  // package writes them, and `ec` is what Package::Unpack gives for the bytes fed (a package
  // cut short before its announced length fails as truncated).
  void Finish(std::error_code& ec);
  // The read failed: the lines kept back are dropped, and so is every object.
  void Abandon();

  // The objects unpacked, in package order, after Finish.
  const std::vector<std::shared_ptr<Object>>& Objects() const;
  // Bytes fed so far that belong to the package.
  uint64_t BytesTaken() const;

 private:
  class Walk;
  std::unique_ptr<Walk> walk_;
};

}  // namespace update::kzo
