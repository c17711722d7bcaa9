#include "fleet/term_watch.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <utility>

#include "exception_code.h"
#include "vlkc_log.h"

namespace update {

namespace {

sigset_t TermSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

TermHold::TermHold() {
  const sigset_t term = TermSet();
  blocked_ = pthread_sigmask(SIG_BLOCK, &term, &previous_) == 0;
}

TermHold::~TermHold() {
  if (blocked_) (void)pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

TermWatch::TermWatch(std::function<void()> on_term) : on_term_(std::move(on_term)) {
  const sigset_t term = TermSet();
  if (pthread_sigmask(SIG_BLOCK, &term, &previous_) != 0) return;
  blocked_ = true;
  int stop[2] = {-1, -1};
  signals_.Reset(signalfd(-1, &term, SFD_CLOEXEC));
  if (signals_.ok() && pipe2(stop, O_CLOEXEC) == 0) {
    stop_read_.Reset(stop[0]);
    stop_write_.Reset(stop[1]);
    // A thread the system refuses leaves SIGTERM its default action: the run goes on without
    // the watch, as it did before there was one.
    (void)error::Guard([this] { thread_ = std::thread([this] { Watch(); }); },
                       [](const std::error_code& code, const char*) {
                         VLKC_LOG(VLKC_LOG_ERROR, "Failed to create SIGTERM watch thread: %s",
                                  code.message().c_str());
                       });
  }
  if (thread_.joinable()) return;
  // Unblocked, not the mask before: under a TermHold that one blocks it too.
  (void)pthread_sigmask(SIG_UNBLOCK, &term, nullptr);
  blocked_ = false;
}

TermWatch::~TermWatch() {
  Stop();
  if (blocked_) (void)pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

void TermWatch::Stop() {
  if (!thread_.joinable()) return;
  const char byte = 1;
  while (write(stop_write_.get(), &byte, 1) < 0 && errno == EINTR) {
  }
  thread_.join();
}

void TermWatch::Watch() {
  struct pollfd fds[2] = {{signals_.get(), POLLIN, 0}, {stop_read_.get(), POLLIN, 0}};
  for (;;) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    struct signalfd_siginfo info {};
    if (read(signals_.get(), &info, sizeof info) != static_cast<ssize_t>(sizeof info)) continue;
    // What the record's writing throws (memory exhausted) costs the record, not the signal's
    // end of the process.
    (void)error::Guard([this] { on_term_(); }, [](const std::error_code& code, const char*) {
      VLKC_LOG(VLKC_LOG_ERROR, "Failed to write the record of the stopped run: %s",
               code.message().c_str());
    });
    // The process ends as SIGTERM ends it, so that whoever sent it sees it so. The default
    // action first: a wait of the run (run_clock.h) may have a handler in place.
    (void)signal(SIGTERM, SIG_DFL);
    const sigset_t term = TermSet();
    (void)pthread_sigmask(SIG_UNBLOCK, &term, nullptr);
    (void)raise(SIGTERM);
    _exit(128 + SIGTERM);
  }
}

}  // namespace update
