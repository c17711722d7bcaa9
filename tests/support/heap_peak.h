// The most heap memory a piece of work holds at once, counted byte by byte: a program that links
// test_heap_peak counts every allocation of operator new. Resident memory, as the kernel reports
// it, drifts by hundreds of kilobytes between readings; these counts do not.
#pragma once

#include <cstddef>

namespace test_support {

// From its construction on: the peak of the bytes that operator new holds, beyond what it held
// at the start. Measure one piece of work at a time, with no other thread allocating meanwhile.
class HeapPeak {
 public:
  HeapPeak();
  size_t Growth() const;

 private:
  size_t start_;
};

}  // namespace test_support
