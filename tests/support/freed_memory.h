// What memory held when it was given back: a program that links test_freed_memory searches every
// block freed through operator delete (delete[] and the allocators of the standard containers
// end there too) while a watch runs, for the texts it watches, before the block goes back to the
// heap.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace test_support {

class FreedMemoryWatch {
 public:
  // At most kMaxTexts texts, none empty. Copied before the watch starts: the caller's own copies
  // are its own to keep alive until Stop (a test's copy freed while the watch runs is found
  // like any other).
  static constexpr std::size_t kMaxTexts = 8;
  explicit FreedMemoryWatch(const std::vector<std::string>& texts);
  ~FreedMemoryWatch();

  FreedMemoryWatch(const FreedMemoryWatch&) = delete;
  FreedMemoryWatch& operator=(const FreedMemoryWatch&) = delete;

  void Start();
  // Stops the watch; for each text, how many freed blocks held a copy of it.
  std::vector<int> Stop();
};

}  // namespace test_support
