#include "support/freed_memory.h"

#include <malloc.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

namespace {

std::mutex watch_lock;
bool watching = false;  // under watch_lock
std::array<std::string, test_support::FreedMemoryWatch::kMaxTexts> texts;
std::array<int, test_support::FreedMemoryWatch::kMaxTexts> finds{};
std::size_t text_count = 0;

// Searches the block while a watch runs, then zeroes it whether or not one runs: a block the
// heap hands out again would otherwise bring an earlier owner's bytes along (past what its new
// owner writes), and they would be found as if the new owner had copied them.
void Inspect(void* p) {
  if (p == nullptr) return;
  // The whole block, as the heap hands it out: bytes past the size asked for count too.
  const std::size_t size = malloc_usable_size(p);
  {
    std::lock_guard<std::mutex> lock(watch_lock);
    for (std::size_t i = 0; watching && i < text_count; ++i) {
      if (test_support::HoldsPart(p, size, texts[i])) ++finds[i];
    }
  }
  std::memset(p, 0, size);
}

}  // namespace

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size) {
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  Inspect(p);
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  Inspect(p);
  std::free(p);
}

namespace test_support {

bool HoldsPart(const void* block, std::size_t size, const std::string& text) {
  const std::size_t run = std::min(kPartSize, text.size());
  for (std::size_t at = 0; at + run <= text.size(); ++at) {
    if (memmem(block, size, text.data() + at, run) != nullptr) return true;
  }
  return false;
}

// The texts are set while nothing is watched, and without the lock: replacing one frees memory.
FreedMemoryWatch::FreedMemoryWatch(const std::vector<std::string>& watched) {
  Stop();
  text_count = 0;
  for (const std::string& text : watched) {
    if (text.empty() || text_count == kMaxTexts) std::abort();
    texts[text_count] = text;
    finds[text_count] = 0;
    ++text_count;
  }
}

FreedMemoryWatch::~FreedMemoryWatch() { Stop(); }

void FreedMemoryWatch::Start() {
  std::lock_guard<std::mutex> lock(watch_lock);
  watching = true;
}

std::vector<int> FreedMemoryWatch::Stop() {
  std::array<int, kMaxTexts> found{};
  std::size_t count = 0;
  {
    std::lock_guard<std::mutex> lock(watch_lock);
    watching = false;
    found = finds;
    count = text_count;
  }
  return std::vector<int>(found.begin(), found.begin() + static_cast<std::ptrdiff_t>(count));
}

}  // namespace test_support
