/*
 * Blocks SIGPIPE in the calling thread from construction to destruction. The destructor takes away
 * a SIGPIPE that arrived in between, unless one was already pending before, then puts back the old
 * mask and errno.
 */
#include "wdxr_sigpipe.h"

#include <errno.h>
#include <pthread.h>
#include <time.h>

wdxr_sigpipe_guard::wdxr_sigpipe_guard() {
  sigset_t pending;
  sigemptyset(&pending);
  if (sigpending(&pending) == 0) was_pending_ = sigismember(&pending, SIGPIPE) == 1;
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  blocked_ = pthread_sigmask(SIG_BLOCK, &pipe_only, &old_) == 0;
}

wdxr_sigpipe_guard::~wdxr_sigpipe_guard() {
  if (!blocked_) return;
  int saved = errno;
  if (!was_pending_) {
    sigset_t pending;
    sigemptyset(&pending);
    if (sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) {
      sigset_t pipe_only;
      sigemptyset(&pipe_only);
      sigaddset(&pipe_only, SIGPIPE);
      timespec zero{0, 0};
      // A zero timeout makes the wait return at once; it only takes the pending signal off.
      sigtimedwait(&pipe_only, nullptr, &zero);
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  errno = saved;
}
