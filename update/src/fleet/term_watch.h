// SIGTERM during a run (what `systemctl stop`, a shutdown and the unit's time-out send): the
// record of that run is written, with the outcome "interrupted", before the process ends as
// SIGTERM ends it. A signal handler may not write a file, so while a watch lives SIGTERM is
// blocked in the thread that made it and in every thread made after it, and taken on a thread
// of the watch's own (signalfd), which writes the record and then lets the signal end the
// process.
#pragma once

#include <signal.h>

#include <functional>
#include <thread>

#include "unique_fd.h"

namespace update {

// SIGTERM held back for a scope: blocked in the thread that makes it (and in every thread made
// after), from before the single-instance lock is taken until a TermWatch takes it over, or until
// the record of a start that ended is written. A SIGTERM that came meanwhile stays pending: a
// watch made in the scope takes it, or it ends the process when the scope ends.
class TermHold {
 public:
  TermHold();
  ~TermHold();
  TermHold(const TermHold&) = delete;
  TermHold& operator=(const TermHold&) = delete;

 private:
  bool blocked_ = false;
  sigset_t previous_{};
};

class TermWatch {
 public:
  // `on_term` runs on the watch's thread when SIGTERM comes. Without a thread or a descriptor
  // for the watch, SIGTERM keeps its default action.
  explicit TermWatch(std::function<void()> on_term);
  // Stop(), then SIGTERM unblocked: one that came after Stop ends the process here.
  ~TermWatch();
  TermWatch(const TermWatch&) = delete;
  TermWatch& operator=(const TermWatch&) = delete;

  // Ends the watch once the run has ended, so that its own record is the one written: a SIGTERM
  // from here on waits until the watch is destroyed. When one is being handled, the process ends
  // before this returns.
  void Stop();

 private:
  void Watch();

  std::function<void()> on_term_;
  bool blocked_ = false;
  sigset_t previous_{};
  base::UniqueFd signals_;
  base::UniqueFd stop_read_;
  base::UniqueFd stop_write_;
  std::thread thread_;
};

}  // namespace update
