// A secret text (the proxy password and what is made of it): every copy the program makes of
// it lives in one of these, and every byte it ever held is zeroed before its memory is given
// back, so that no copy stays behind in freed memory (or in a core dump made of it).
#pragma once

#include <openssl/crypto.h>

#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

namespace update {

namespace internal {

// Zeroes a block before it is freed: whatever a vector held there, its old buffers included
// when it grew, is gone before the heap can hand the memory to anyone else.
template <typename T>
struct CleansingAllocator {
  using value_type = T;

  CleansingAllocator() = default;
  template <typename U>
  CleansingAllocator(const CleansingAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept {
    OPENSSL_cleanse(p, n * sizeof(T));
    std::allocator<T>().deallocate(p, n);
  }

  template <typename U>
  bool operator==(const CleansingAllocator<U>&) const noexcept {
    return true;
  }
  template <typename U>
  bool operator!=(const CleansingAllocator<U>&) const noexcept {
    return false;
  }
};

}  // namespace internal

// The text is always on the heap (a vector has no inline buffer, unlike a short std::string),
// so the object itself never holds a byte of it; a move hands the buffer over whole.
class Secret {
 public:
  Secret() = default;
  explicit Secret(std::string_view text) : bytes_(text.begin(), text.end()) {}

  Secret(const Secret& other) = default;
  Secret(Secret&& other) noexcept : bytes_(std::move(other.bytes_)) { other.Clear(); }
  Secret& operator=(const Secret& other) {
    if (this != &other) {
      Clear();
      bytes_ = other.bytes_;
    }
    return *this;
  }
  Secret& operator=(Secret&& other) noexcept {
    if (this != &other) {
      Clear();
      bytes_ = std::move(other.bytes_);
      other.Clear();
    }
    return *this;
  }
  ~Secret() { Clear(); }

  // Zeroes the text and empties it; the buffer is kept (zeroed) for what comes next.
  void Clear() noexcept {
    OPENSSL_cleanse(bytes_.data(), bytes_.size());
    bytes_.clear();
  }

  // Room for `size` bytes, so that the appends that follow move nothing.
  void Reserve(std::size_t size) { bytes_.reserve(size); }

  void Append(std::string_view text) { bytes_.insert(bytes_.end(), text.begin(), text.end()); }

  // New bytes are zero; bytes cut off are zeroed.
  void Resize(std::size_t size) {
    if (size < bytes_.size()) OPENSSL_cleanse(bytes_.data() + size, bytes_.size() - size);
    bytes_.resize(size);
  }

  char* data() { return bytes_.data(); }
  const char* data() const { return bytes_.data(); }
  std::size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  std::string_view view() const { return {bytes_.data(), bytes_.size()}; }

 private:
  std::vector<char, internal::CleansingAllocator<char>> bytes_;
};

}  // namespace update
