// The wipe of a thread's used stack (stack_wipe.h).
//
// One frame makes the call and then wipes: its own fixed part was in use all along, so the call
// wrote nothing there, and everything it wrote lies below. The span is zeroed through a block
// that frame then allocates on the stack (alloca): the block begins right where the call's frames
// began and reaches down over all of them. A wipe from a frame of its own, below the one that
// made the call, would leave under that frame what the call had left there, and would zero its
// own frame. Only pages that are in memory were ever written: the block ends at the lowest of
// them, so that a call that used 50 KiB of an 8 MiB stack costs a wipe of 50 KiB.
#include "proxy/stack_wipe.h"

#include <alloca.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace update::proxy {

namespace {

// Kept unwiped above the stack's lowest usable byte (the guard page lies below it): room for the
// frame of a signal handler that comes during the wipe. A call that went deeper than this had all
// but overflowed the stack; what it left in these last pages stays.
constexpr std::size_t kHeadroom = 16 * 1024;

// The lowest page of [low, high) (page-aligned bounds) that is in memory: `high` when none is,
// `low` when the kernel cannot say (everything is then zeroed).
std::uintptr_t LowestInMemory(std::uintptr_t low, std::uintptr_t high, std::size_t page) {
  unsigned char in_memory[256];
  std::uintptr_t at = low;
  while (at < high) {
    const std::size_t pages = std::min(sizeof in_memory, (high - at) / page);
    if (mincore(reinterpret_cast<void*>(at), pages * page, in_memory) != 0) return low;
    for (std::size_t i = 0; i < pages; ++i) {
      if ((in_memory[i] & 1) != 0) return at + i * page;
    }
    at += pages * page;
  }
  return high;
}

// The lowest address below `frame` (an address on the calling thread's stack) that the thread
// has used, no lower than the headroom above its guard page; `frame` itself when the stack's
// bounds cannot be had, or `frame` lies on no stack they describe (a signal stack).
__attribute__((noinline)) std::uintptr_t UsedFrom(std::uintptr_t frame) {
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return frame;
  void* base = nullptr;
  std::size_t size = 0;
  const int got = pthread_attr_getstack(&attr, &base, &size);
  pthread_attr_destroy(&attr);
  const long page_size = sysconf(_SC_PAGESIZE);
  if (got != 0 || page_size <= 0) return frame;
  const auto page = static_cast<std::size_t>(page_size);
  const auto low = reinterpret_cast<std::uintptr_t>(base);
  if (frame <= low + kHeadroom || frame >= low + size) return frame;
  return std::max(LowestInMemory(low, frame / page * page, page), low + kHeadroom);
}

}  // namespace

// Not inlined: the frame that makes the call must be the one that wipes below itself.
__attribute__((noinline)) void CallThenWipeStack(void (*call)(void*) noexcept, void* context) {
  call(context);
  using Word = std::uint64_t;
  // The frame address, not a local's: a sanitizer may keep locals off the stack.
  const auto frame = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  const std::uintptr_t bottom = UsedFrom(frame) / sizeof(Word) * sizeof(Word);
  if (bottom >= frame) return;
  // The block ends just below this frame's fixed part, so it reaches below `bottom` by that
  // part's size, into a page the thread never used: that stretch is left alone, so that the page
  // stays out of memory and the next wipe of the same stack (the C library hands it to the next
  // thread) does not reach a page further, and the next one further still.
  const std::size_t span = frame - bottom;
  const auto block = reinterpret_cast<std::uintptr_t>(alloca(span));
  // Zeroed by this frame's own stores, not by a routine, whose frame would lie below the block,
  // in that page. The stores are volatile: the compiler keeps them although nothing reads the
  // block again.
  volatile Word* at = reinterpret_cast<Word*>(std::max(block, bottom));
  for (; reinterpret_cast<std::uintptr_t>(at) + sizeof(Word) <= block + span; ++at) *at = 0;
}

}  // namespace update::proxy
