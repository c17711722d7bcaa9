/*
 * Gathers an object's plain data in memory, up to a size cap, and hands it to the object when Keep
 * is called.
 */
#include <algorithm>
#include <memory>
#include <string>

#include "kzo/package_reader.h"

namespace update::kzo {

namespace {

class MemoryPlainSink final : public PlainSink {
 public:
  explicit MemoryPlainSink(size_t max_size) : max_size_(max_size) {}

  void Write(const char* data, size_t size, std::error_code& ec) override {
    ec.clear();
    // The room left under the cap; min keeps it from wrapping below zero. Bytes past the cap are
    // dropped without an error: with a cap of 10 and 8 held, a write of 5 appends 2.
    const size_t room = max_size_ - std::min(max_size_, data_.size());
    data_.append(data, std::min(room, size));
  }

  void Keep(Object& object, std::error_code& ec) override {
    ec.clear();
    object.SetData(data_);
  }

 private:
  const size_t max_size_;
  std::string data_;
};

}  // namespace

std::unique_ptr<PlainSink> MemorySink(size_t max_size) {
  return std::make_unique<MemoryPlainSink>(max_size);
}

}  // namespace update::kzo
