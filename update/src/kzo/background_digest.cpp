/*
 * Feeds SHA-256 through a ring of kSlots buffers to one hashing thread. Update fills slot filled_
 * % kSlots and Run hashes slot hashed_ % kSlots, each outside the lock. The two counters under
 * mutex_ and the one condition variable order them. Start must succeed before Update or Final;
 * Final drains the ring, stops the thread and finishes the digest.
 */
#include "kzo/background_digest.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <system_error>

namespace update::kzo {

BackgroundDigest::~BackgroundDigest() {
  // Run returns only once every handed-over slot is hashed, so this join also waits for those.
  if (!thread_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closing_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

bool BackgroundDigest::Start() {
  md_.reset(EVP_MD_CTX_new());
  if (!md_ || EVP_DigestInit_ex(md_.get(), EVP_sha256(), nullptr) != 1) return false;
  slots_.reset(new (std::nothrow) unsigned char[kSlots * kSlotSize]);
  if (!slots_) return false;
  try {
    thread_ = std::thread(&BackgroundDigest::Run, this);
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

void BackgroundDigest::Update(const unsigned char* data, size_t size) {
  while (size > 0) {
    std::unique_lock<std::mutex> lock(mutex_);
    // filled_ - hashed_ counts slots handed over and not yet hashed; all four taken means wait.
    // Example: filled_ 6, hashed_ 2 waits; after one hash, slot 6 % 4 = 2 is reused.
    changed_.wait(lock, [this] { return filled_ - hashed_ < kSlots; });
    const size_t slot = filled_ % kSlots;
    lock.unlock();
    // The slot is this thread's until it is handed over: the hashing thread has finished it.
    const size_t n = std::min(size, kSlotSize);
    std::memcpy(slots_.get() + slot * kSlotSize, data, n);
    sizes_[slot] = n;
    lock.lock();
    ++filled_;
    lock.unlock();
    changed_.notify_all();
    data += n;
    // Input over kSlotSize spans several slots: 600 KiB goes as 256, 256 and 88 KiB.
    size -= n;
  }
}

bool BackgroundDigest::Final(std::array<uint8_t, 32>& digest) {
  {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return hashed_ == filled_; });
    closing_ = true;
  }
  changed_.notify_all();
  thread_.join();
  unsigned int length = 0;
  // failed_ is read without the lock because the join has ended the only thread that writes it.
  return !failed_ && EVP_DigestFinal_ex(md_.get(), digest.data(), &length) == 1;
}

void BackgroundDigest::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return hashed_ < filled_ || closing_; });
    if (hashed_ == filled_) return;  // closing, and everything handed over is hashed
    const size_t slot = hashed_ % kSlots;
    lock.unlock();
    // Hashed outside the lock, so Update can fill the other slots meanwhile.
    const bool ok =
        EVP_DigestUpdate(md_.get(), slots_.get() + slot * kSlotSize, sizes_[slot]) == 1;
    lock.lock();
    // A failure is remembered, and the counter still advances so Update and Final are not left
    // waiting.
    if (!ok) failed_ = true;
    ++hashed_;
    changed_.notify_all();
  }
}

}  // namespace update::kzo
