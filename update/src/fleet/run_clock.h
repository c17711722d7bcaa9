// The time, the waits and the random draws of a run, behind one interface so that tests can
// run a day of waiting in no time and know every draw.
#pragma once

#include <cstdint>

#include "fleet/schedule.h"

namespace update {

class RunClock {
 public:
  virtual ~RunClock() = default;
  virtual schedule::Seconds Now() = 0;
  // Waits `seconds`; false when SIGTERM cut the wait short.
  virtual bool Sleep(schedule::Seconds seconds) = 0;
  // A uniform draw from [0, bound].
  virtual std::uint64_t Draw(std::uint64_t bound) = 0;
  schedule::Random Random() {
    return [this](std::uint64_t bound) { return Draw(bound); };
  }
};

// The real one: the system's clock, a sleep that SIGTERM ends (SIGTERM keeps its default action
// outside such a sleep), draws from a generator seeded by the kernel.
RunClock& SystemClock();

// The sleep of SystemClock: false when SIGTERM came during it.
bool SleepUnlessTerminated(schedule::Seconds seconds);

}  // namespace update
