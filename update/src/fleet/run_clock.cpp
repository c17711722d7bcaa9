#include "fleet/run_clock.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <random>

#include "scoped_sigaction.h"

namespace update {

namespace {

// Where the handler tells a sleeping thread that SIGTERM came: a pipe, since only async-signal-
// safe calls may be made in the handler and the signal may land on any thread.
int wake_pipe[2] = {-1, -1};
volatile sig_atomic_t terminated = 0;

void OnTerm(int) {
  const int saved = errno;
  terminated = 1;
  const char byte = 1;
  (void)!write(wake_pipe[1], &byte, 1);
  errno = saved;
}

// Until the deadline, or until OnTerm has come.
void WaitWoken(std::chrono::steady_clock::time_point deadline) {
  while (!terminated) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    struct pollfd fd = {wake_pipe[0], POLLIN, 0};
    const int wait = left.count() > 60000 ? 60000 : static_cast<int>(left.count());
    if (poll(&fd, 1, wait) > 0) {
      char drain[16];
      while (read(wake_pipe[0], drain, sizeof drain) > 0) {
      }
    }
  }
}

class System final : public RunClock {
 public:
  schedule::Seconds Now() override { return static_cast<schedule::Seconds>(time(nullptr)); }
  bool Sleep(schedule::Seconds seconds) override { return SleepUnlessTerminated(seconds); }
  std::uint64_t Draw(std::uint64_t bound) override {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::uniform_int_distribution<std::uint64_t>(0, bound)(engine_);
  }

 private:
  std::mutex mutex_;
  std::mt19937_64 engine_{std::random_device{}()};
};

}  // namespace

RunClock& SystemClock() {
  static System clock;
  return clock;
}

bool SleepUnlessTerminated(schedule::Seconds seconds) {
  static std::once_flag made;
  std::call_once(made, [] {
    if (pipe2(wake_pipe, O_CLOEXEC | O_NONBLOCK) != 0) wake_pipe[0] = wake_pipe[1] = -1;
  });
  if (wake_pipe[0] < 0) {
    // Without the pipe the wait cannot be woken: it is not made at all.
    return false;
  }
  {
    // The earlier action is back before the flag is read: a SIGTERM after the wait takes that
    // action rather than go unseen.
    const base::ScopedSigaction term(SIGTERM, OnTerm);
    if (!term.ok()) return false;
    WaitWoken(std::chrono::steady_clock::now() + std::chrono::seconds(seconds));
  }
  return !terminated;
}

}  // namespace update
