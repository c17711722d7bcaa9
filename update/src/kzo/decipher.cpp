#include "kzo/decipher.h"

#include <openssl/err.h>
#include <sched.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <system_error>

#include "exception_code.h"
#include "ssl_ptr.h"

namespace update::kzo {

namespace {

constexpr size_t kMaxThreads = 8;

}  // namespace

StretchDecipher::StretchDecipher(const EVP_CIPHER* cipher, const unsigned char* key,
                                 const unsigned char* iv, unsigned char* data, size_t size)
    : cipher_(cipher), key_(key), data_(data), size_(size) {
  const size_t count = (size + kStretch - 1) / kStretch;
  ivs_.resize(count);
  done_.assign(count, kPending);
  for (size_t i = 0; i < count; ++i) {
    std::memcpy(ivs_[i].data(), i == 0 ? iv : data + Begin(i) - kBlock, kBlock);
  }
}

StretchDecipher::~StretchDecipher() { Stop(); }

size_t StretchDecipher::Threads() {
  cpu_set_t set;
  size_t cpus = 1;
  if (sched_getaffinity(0, sizeof(set), &set) == 0) cpus = static_cast<size_t>(CPU_COUNT(&set));
  return std::clamp<size_t>(cpus, 1, kMaxThreads);
}

void StretchDecipher::Start(size_t threads) {
  threads = std::min(threads, Count());
  for (size_t i = 0; i < threads; ++i) {
    // A thread the system refuses means fewer threads: Wait() does the rest itself.
    const std::error_code refused = update::error::Guard(
        [this] { workers_.emplace_back([this] { Work(); }); },
        [](const std::error_code&, const char*) {});
    if (refused) break;
  }
}

void StretchDecipher::Stop() {
  stop_.store(true);
  for (auto& worker : workers_) worker.join();
  workers_.clear();
}

bool StretchDecipher::Decipher(EVP_CIPHER_CTX* ctx, size_t i) {
  // Padding off: every call gives back exactly the blocks it was handed, so deciphering in place
  // is exact.
  unsigned char* at = data_ + Begin(i);
  const int length = static_cast<int>(End(i) - Begin(i));
  int out = 0;
  return EVP_DecryptInit_ex2(ctx, cipher_, key_, ivs_[i].data(), nullptr) == 1 &&
         EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
         EVP_DecryptUpdate(ctx, at, &out, at, length) == 1 && out == length;
}

void StretchDecipher::Finish(size_t i, bool ok) {
  // The cipher's failures stay on this thread's error queue otherwise.
  if (!ok) ERR_clear_error();
  std::lock_guard<std::mutex> lock(mutex_);
  done_[i] = ok ? kPlain : kFailed;
  finished_.notify_all();
}

void StretchDecipher::Work() {
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  while (!stop_.load(std::memory_order_relaxed)) {
    const size_t i = next_.fetch_add(1);
    if (i >= Count()) return;
    Finish(i, ctx && Decipher(ctx.get(), i));
  }
}

bool StretchDecipher::Wait(size_t i) {
  // Not taken by any worker yet (too few threads, or none): take it here.
  size_t expected = i;
  if (next_.compare_exchange_strong(expected, i + 1)) {
    CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    Finish(i, ctx && Decipher(ctx.get(), i));
  }
  std::unique_lock<std::mutex> lock(mutex_);
  finished_.wait(lock, [&] { return done_[i] != kPending; });
  return done_[i] == kPlain;
}

}  // namespace update::kzo
