/* Stand-in for the suite's real-time antivirus monitor: it idles until it is signalled.
   vmon [--ignore-term] [READY_FILE]
   With --ignore-term it ignores SIGTERM. READY_FILE, when given, is created once the signal
   disposition is in place, so a test knows when its SIGTERM will count. On SIGTERM it writes to
   the stand-ins' trace whether the update's lock file was there when the signal came, then ends. */
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include "standin_trace.h"

static const char kLockFile[] = "/tmp/.velkarin/update/vmon-lock";

int main(int argc, char** argv) {
  int arg = 1;
  int ignore_term = 0;
  if (arg < argc && strcmp(argv[arg], "--ignore-term") == 0) {
    ignore_term = 1;
    ++arg;
  }
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  if (ignore_term) {
    signal(SIGTERM, SIG_IGN);
  } else {
    sigprocmask(SIG_BLOCK, &term, NULL);
  }
  if (arg < argc) {
    int fd = open(argv[arg], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return 2;
    close(fd);
  }
  if (ignore_term) {
    for (;;) pause();
  }
  int signo = 0;
  while (sigwait(&term, &signo) != 0) {
  }
  standin_trace("vmon term lock=%s", access(kLockFile, F_OK) == 0 ? "present" : "absent");
  return 0;
}
