// The run's step counter, advanced by the update run's thread and waited on by the progress
// monitor.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace update {

class Progress {
 public:
  // Counts one step on destruction when armed, so that every way out of a scope counts.
  class DeferrableStep {
   public:
    explicit DeferrableStep(Progress& progress) : target_progress(progress) {}
    DeferrableStep(DeferrableStep&& other) noexcept
        : target_progress(other.target_progress), step_armed(other.step_armed) {
      other.step_armed = false;
    }
    DeferrableStep(const DeferrableStep&) = delete;
    DeferrableStep& operator=(const DeferrableStep&) = delete;
    DeferrableStep& operator=(DeferrableStep&&) = delete;
    ~DeferrableStep() {
      if (step_armed) target_progress.Step();
    }
    void Arm(bool armed = true) { step_armed = armed; }

   private:
    Progress& target_progress;
    bool step_armed = false;
  };

  Progress() = default;
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  Progress& Steps(uint64_t n);
  Progress& Reset();
  Progress& Step();
  Progress& Finish();
  // Blocks until something changed or the count is complete; returns the percentage.
  uint64_t WaitUpdate();
  DeferrableStep NewDeferrableStep() { return DeferrableStep(*this); }

 private:
  uint64_t PercentLocked() const;

  std::mutex step_mutex;
  std::condition_variable step_cond;
  uint64_t done_steps = 0;
  uint64_t total_steps = 1;
  bool has_changed = false;
};

}  // namespace update
