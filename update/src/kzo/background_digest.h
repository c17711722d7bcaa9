// A SHA-256 computed on a thread of its own, fed in order through a few fixed buffers, so that
// hashing a large object's plain data runs beside its inflate instead of after each step of it.
// Memory is the buffers alone, whatever the size of what is hashed.
#pragma once

#include <openssl/evp.h>

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "ssl_ptr.h"

namespace update::kzo {

class BackgroundDigest {
 public:
  BackgroundDigest() = default;
  ~BackgroundDigest();
  BackgroundDigest(const BackgroundDigest&) = delete;
  BackgroundDigest& operator=(const BackgroundDigest&) = delete;

  // Sets up the digest and its thread; false when either cannot be had (the caller then hashes
  // on its own thread).
  bool Start();
  // The next `size` bytes, copied; waits while every buffer is still being hashed.
  void Update(const unsigned char* data, size_t size);
  // Waits for what was fed to be hashed; false when the digest failed.
  bool Final(std::array<uint8_t, 32>& digest);

 private:
  static constexpr size_t kSlots = 4;
  static constexpr size_t kSlotSize = 256 * 1024;

  void Run();

  MdCtxPtr md_;
  std::unique_ptr<unsigned char[]> slots_;
  std::array<size_t, kSlots> sizes_{};
  std::mutex mutex_;
  std::condition_variable changed_;
  size_t filled_ = 0;  // slots handed over so far (guarded by mutex_)
  size_t hashed_ = 0;  // slots hashed so far (guarded by mutex_)
  bool closing_ = false;
  bool failed_ = false;
  std::thread thread_;
};

}  // namespace update::kzo
