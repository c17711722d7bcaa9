/* Stand-in for the suite's real-time antivirus monitor: it idles until it is signalled.
   vmon [--ignore-term] [READY_FILE]
   With --ignore-term it ignores SIGTERM. READY_FILE, when given, is created once the signal
   disposition is in place, so a test knows when its SIGTERM will count. */
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char** argv) {
  int arg = 1;
  if (arg < argc && strcmp(argv[arg], "--ignore-term") == 0) {
    signal(SIGTERM, SIG_IGN);
    ++arg;
  }
  if (arg < argc) {
    int fd = open(argv[arg], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return 2;
    close(fd);
  }
  for (;;) pause();
}
