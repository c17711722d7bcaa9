// What a read still under way says about itself: on a slow link a package takes minutes, and a
// run that says nothing all that time cannot be told from one that hangs. Every interval after
// the read's start, once the package's size is known, one line at level 6 names what has
// arrived of what is announced and the rate so far; a read that ends within the first interval
// says nothing.
#pragma once

#include <chrono>

#include "transport/read_limits.h"

namespace update {

class ReceiveProgress {
 public:
  using Clock = ReadWatch::Clock;

  explicit ReceiveProgress(const ReadWatch& watch);

  // When the next line is due.
  Clock::time_point Next() const { return next_; }
  // Logs the line when one is due at `now`.
  void At(Clock::time_point now);

 private:
  const ReadWatch& watch_;
  Clock::time_point next_;
};

}  // namespace update
