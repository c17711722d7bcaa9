// What memory held when it was given back: a program that links test_freed_memory searches every
// block freed through operator delete (delete[] and the allocators of the standard containers
// end there too) while a watch runs, for the texts it watches, before the block goes back to the
// heap. Every block freed is zeroed after that, watched or not.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace test_support {

// Whether the bytes [block, block + size) hold a part of text: kPartSize of its bytes in a row
// (all of it, when it is shorter). A wipe that left part of a copy behind (or code that zeroes a
// byte or two of it) is found as well as a whole copy.
inline constexpr std::size_t kPartSize = 8;
bool HoldsPart(const void* block, std::size_t size, const std::string& text);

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
  // Stops the watch; for each text, how many freed blocks held a part of it (HoldsPart).
  std::vector<int> Stop();
};

}  // namespace test_support
