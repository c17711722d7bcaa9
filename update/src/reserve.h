// Room reserved ahead in a string, taken only when the memory can be had.
#pragma once

#include <cstddef>
#include <new>
#include <string>

namespace update {

// Gives `s` room for `capacity` bytes and returns true, or leaves `s` as it is and returns false
// when that much memory cannot be had: the room is a guess that saves copies, and growing as the
// bytes come is the way on without it. The memory is asked for without an exception first; a
// reservation that still fails after that (taken by another thread in between) throws as any
// growth of the string would.
inline bool TryReserve(std::string& s, std::size_t capacity) {
  if (capacity <= s.capacity()) return true;
  if (capacity >= s.max_size()) return false;
  void* probe = ::operator new(capacity + 1, std::nothrow);
  if (probe == nullptr) return false;
  ::operator delete(probe);
  s.reserve(capacity);
  return true;
}

}  // namespace update
