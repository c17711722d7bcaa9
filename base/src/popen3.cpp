#include "popen3.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "argv_bound.h"

namespace {

void close_all(int* fds, int n) {
  for (int i = 0; i < n; ++i)
    if (fds[i] >= 0) close(fds[i]);
}

}  // namespace

pid_t popen3(int fds[3], const char* program, char* const argv[]) {
  if (fds == nullptr || program == nullptr || !base::argv_bounded(argv)) return -1;

  // pipes[2k] is the read end and pipes[2k+1] the write end of the stream k. Close-on-exec keeps
  // the parent's ends out of this child and of every other program the process starts, so that
  // closing the input pipe really ends the child's input.
  int pipes[6] = {-1, -1, -1, -1, -1, -1};
  for (int k = 0; k < 3; ++k) {
    if (pipe2(pipes + 2 * k, O_CLOEXEC) != 0) {
      close_all(pipes, 6);
      return -1;
    }
  }
  const int child_end[3] = {pipes[0], pipes[3], pipes[5]};
  const int parent_end[3] = {pipes[1], pipes[2], pipes[4]};

  pid_t pid = fork();
  if (pid < 0) {
    close_all(pipes, 6);
    return -1;
  }
  if (pid == 0) {
    for (int fd : parent_end) close(fd);
    // A pipe end may itself have been given a standard number when the parent had one closed:
    // lift every end above 2 first, so that placing one cannot overwrite another.
    int lifted[3];
    for (int k = 0; k < 3; ++k) {
      lifted[k] = child_end[k] > 2 ? child_end[k] : fcntl(child_end[k], F_DUPFD_CLOEXEC, 3);
      if (lifted[k] < 0) _exit(1);
    }
    for (int k = 0; k < 3; ++k)
      if (dup2(lifted[k], k) < 0) _exit(1);
    execvp(program, argv);
    _exit(1);
  }
  for (int fd : child_end) close(fd);
  for (int k = 0; k < 3; ++k) fds[k] = parent_end[k];
  return pid;
}

int pclose3(pid_t pid, int fds[3]) {
  if (fds != nullptr) {
    for (int k = 0; k < 3; ++k) {
      if (fds[k] >= 0) close(fds[k]);
      fds[k] = -1;
    }
  }
  // 0 and negative ids would wait for some other child.
  if (pid <= 0) return -1;
  int status = 0;
  pid_t r;
  do {
    r = waitpid(pid, &status, 0);
  } while (r < 0 && errno == EINTR);
  return r < 0 ? -1 : status;
}
