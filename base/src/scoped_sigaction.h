// A signal's action replaced for a scope, the earlier action put back when the scope ends.
#pragma once

#include <signal.h>

namespace base {

// Sets `handler` (a function, or SIG_DFL) as the action of `sig`, with an empty mask and no flags,
// for the guard's life. When that fails, nothing has changed and nothing is put back.
class ScopedSigaction {
 public:
  ScopedSigaction(int sig, void (*handler)(int)) : sig_(sig) {
    struct sigaction ours {};
    ours.sa_handler = handler;
    sigemptyset(&ours.sa_mask);
    ok_ = sigaction(sig, &ours, &saved_) == 0;
  }
  ~ScopedSigaction() {
    if (ok_) (void)sigaction(sig_, &saved_, nullptr);
  }
  ScopedSigaction(const ScopedSigaction&) = delete;
  ScopedSigaction& operator=(const ScopedSigaction&) = delete;

  // Whether the action was set.
  bool ok() const { return ok_; }

 private:
  int sig_;
  struct sigaction saved_ {};
  bool ok_ = false;
};

}  // namespace base
