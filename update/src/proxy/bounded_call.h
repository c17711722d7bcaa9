// A blocking library call that no timer can end (a GSS-API step that waits for silent KDCs, a
// name lookup that waits for a silent resolver), waited for no longer than the attempt's
// deadline. The call runs on a thread of its own; at the deadline the caller gives it up and goes
// on, and the thread ends whenever the call returns.
//
// The thread holds its job (shared ownership) for as long as it runs: a call given up still finds
// everything it touches, and the job is freed by whichever side lets it go last, so that the
// secrets it holds are zeroed when the thread ends, not before. The work touches its job alone:
// no log line, no reference into the caller's frame, no I/O context. What the call and the job's
// release left on the thread's stack is zeroed before the thread says it is done (stack_wipe.h),
// so that a caller that goes on, and a program that then ends, find no copy there.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "error.h"
#include "proxy/stack_wipe.h"

namespace update::proxy {

using Deadline = std::chrono::steady_clock::time_point;

// No deadline: the call is waited for until it returns.
inline constexpr Deadline kNoDeadline = Deadline::max();

enum class CallEnd {
  kDone,        // the work returned before the deadline; the job holds its results
  kGivenUp,     // the deadline came first: the thread goes on alone with the job
  kNotStarted,  // the deadline had passed already, or no thread could be made (`error` set)
};

// Runs work(*job) on a thread of its own and waits until it has returned or `deadline` has come,
// whichever is first. What the work throws ends on its thread: the job then holds what the work
// had stored, and `error` becomes error::Code::internal_error.
template <typename Job>
CallEnd CallBefore(Deadline deadline, std::shared_ptr<Job> job, void (*work)(Job&),
                   std::error_code& error) {
  struct Signal {
    std::mutex mutex;
    std::condition_variable returned;
    bool done = false;
    bool threw = false;
  };
  if (std::chrono::steady_clock::now() >= deadline) return CallEnd::kNotStarted;
  auto signal = std::make_shared<Signal>();
  try {
    std::thread([signal, job, work]() mutable {
      struct Run {
        std::shared_ptr<Job> job;
        void (*work)(Job&);
        bool threw = false;
      } run{std::move(job), work};
      // The work and the job's release (its last owner may be this thread) run below a frame
      // that then zeroes what they left on this thread's stack.
      CallThenWipeStack(
          [](void* context) noexcept {
            Run& r = *static_cast<Run*>(context);
            try {
              r.work(*r.job);
            } catch (...) {
              r.threw = true;
            }
            // Let go of the job first: when the caller still waits, it frees the job itself.
            r.job.reset();
          },
          &run);
      const std::lock_guard<std::mutex> lock(signal->mutex);
      signal->done = true;
      signal->threw = run.threw;
      signal->returned.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    error = e.code();
    return CallEnd::kNotStarted;
  }
  std::unique_lock<std::mutex> lock(signal->mutex);
  const auto done = [&signal] { return signal->done; };
  if (deadline == kNoDeadline) {
    signal->returned.wait(lock, done);
  } else if (!signal->returned.wait_until(lock, deadline, done)) {
    return CallEnd::kGivenUp;
  }
  if (signal->threw) error = error::Code::internal_error;
  return CallEnd::kDone;
}

}  // namespace update::proxy
