/*
 * Each writer changes the count under step_mutex, marks it changed and wakes every waiter;
 * WaitUpdate sleeps until then or until the count is complete, clears the mark and returns the
 * percentage.
 */
#include "progress.h"

namespace update {

Progress& Progress::Steps(uint64_t n) {
  std::lock_guard<std::mutex> lock(step_mutex);
  // Zero counts as one step, so PercentLocked never divides by zero.
  total_steps = n == 0 ? 1 : n;
  done_steps = 0;
  return *this;
}

Progress& Progress::Reset() {
  {
    std::lock_guard<std::mutex> lock(step_mutex);
    done_steps = 0;
    has_changed = true;
  }
  step_cond.notify_all();
  return *this;
}

Progress& Progress::Step() {
  {
    std::lock_guard<std::mutex> lock(step_mutex);
    has_changed = true;
    // Capped: a fourth step of three still reads 100 percent.
    if (done_steps < total_steps) ++done_steps;
  }
  step_cond.notify_all();
  return *this;
}

Progress& Progress::Finish() {
  {
    std::lock_guard<std::mutex> lock(step_mutex);
    has_changed = true;
    done_steps = total_steps;
  }
  step_cond.notify_all();
  return *this;
}

uint64_t Progress::WaitUpdate() {
  std::unique_lock<std::mutex> lock(step_mutex);
  // A complete count returns at once, even with no new change.
  step_cond.wait(lock, [this] { return has_changed || done_steps == total_steps; });
  has_changed = false;
  return PercentLocked();
}

uint64_t Progress::PercentLocked() const {
  if (total_steps == 0) return 100;
  return done_steps * 100 / total_steps;
}

}  // namespace update
