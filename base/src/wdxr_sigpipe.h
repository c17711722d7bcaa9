// Keeps SIGPIPE from ending the process while the TLS layer writes to a socket whose peer has
// gone: the write fails with EPIPE instead. The signal is blocked in the calling thread for the
// guard's lifetime and a SIGPIPE raised meanwhile is taken off the thread's pending set.
#pragma once

#include <signal.h>

class wdxr_sigpipe_guard {
 public:
  wdxr_sigpipe_guard();
  ~wdxr_sigpipe_guard();
  wdxr_sigpipe_guard(const wdxr_sigpipe_guard&) = delete;
  wdxr_sigpipe_guard& operator=(const wdxr_sigpipe_guard&) = delete;

 private:
  sigset_t old_;
  bool was_pending_ = false;
  bool blocked_ = false;
};
