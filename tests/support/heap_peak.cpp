/*
 * Replaces every global operator new and delete so that each allocation adds its block's usable
 * size to one process-wide atomic count, and each release takes it back. A second atomic keeps the
 * highest count reached. HeapPeak records the count when it is built and resets the peak to it, so
 * Growth is the highest excess since then. Both counters are shared by the whole process, so each
 * new HeapPeak resets the peak for any other.
 */
#include "support/heap_peak.h"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace test_support {

namespace {

std::atomic<size_t> held{0};
std::atomic<size_t> peak{0};

void* Take(size_t size, size_t alignment) {
  if (size == 0) size = 1;
  // aligned_alloc takes sizes in whole multiples of the alignment: 100 bytes at 64 become (100 +
  // 63) / 64 * 64 = 128.
  void* p = alignment > alignof(std::max_align_t) ? std::aligned_alloc(alignment,
                                                                       (size + alignment - 1) /
                                                                           alignment * alignment)
                                                  : std::malloc(size);
  if (p == nullptr) return nullptr;
  // fetch_add returns the count before this block, so the block's size is added again to get the
  // count that includes it. The usable size is counted, so Give takes back exactly what was added.
  const size_t now = held.fetch_add(malloc_usable_size(p)) + malloc_usable_size(p);
  size_t seen = peak.load();
  // A failed exchange reloads seen with the current peak, so the loop ends once the peak is at
  // least now, whichever thread raised it.
  while (now > seen && !peak.compare_exchange_weak(seen, now)) {
  }
  return p;
}

void Give(void* p) {
  if (p == nullptr) return;
  held.fetch_sub(malloc_usable_size(p));
  std::free(p);
}

void* TakeOrThrow(size_t size, size_t alignment) {
  void* p = Take(size, alignment);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace

HeapPeak::HeapPeak() : start_(held.load()) { peak.store(start_); }

size_t HeapPeak::Growth() const { return peak.load() - start_; }

}  // namespace test_support

using test_support::Give;
using test_support::Take;
using test_support::TakeOrThrow;

void* operator new(size_t size) { return TakeOrThrow(size, 0); }
void* operator new[](size_t size) { return TakeOrThrow(size, 0); }
void* operator new(size_t size, const std::nothrow_t&) noexcept { return Take(size, 0); }
void* operator new[](size_t size, const std::nothrow_t&) noexcept { return Take(size, 0); }
void* operator new(size_t size, std::align_val_t a) {
  return TakeOrThrow(size, static_cast<size_t>(a));
}
void* operator new[](size_t size, std::align_val_t a) {
  return TakeOrThrow(size, static_cast<size_t>(a));
}
void operator delete(void* p) noexcept { Give(p); }
void operator delete[](void* p) noexcept { Give(p); }
void operator delete(void* p, size_t) noexcept { Give(p); }
void operator delete[](void* p, size_t) noexcept { Give(p); }
void operator delete(void* p, std::align_val_t) noexcept { Give(p); }
void operator delete[](void* p, std::align_val_t) noexcept { Give(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { Give(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { Give(p); }
