#include "exec_util.h"

#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>

#include "argv_bound.h"
#include "c_ptr.h"
#include "scoped_sigaction.h"

namespace base {

namespace {

// Formats into a stack buffer and writes it in one call: the forked child of a threaded process
// must not take stdio's locks.
__attribute__((format(printf, 1, 2))) void child_error(const char* format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(text, sizeof(text), format, args);
  va_end(args);
  if (n <= 0) return;
  size_t len = static_cast<size_t>(n) < sizeof(text) ? static_cast<size_t>(n) : sizeof(text) - 1;
  ssize_t rc = write(STDERR_FILENO, text, len);
  (void)rc;  // nowhere left to report to
}

bool valid_call(const char* path, char* const argv[]) {
  if (path == nullptr) {
    std::fputs("no program to run\n", stderr);
    return false;
  }
  if (!argv_bounded(argv)) {
    std::fprintf(stderr, "argument vector of %s missing or over %d entries\n", path,
                 kMaxProcessArgv - 1);
    return false;
  }
  return true;
}

int exit_code(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 1; }

}  // namespace

bool wait_child(pid_t pid, int& status) {
  pid_t r;
  do {
    r = waitpid(pid, &status, 0);
  } while (r < 0 && errno == EINTR);
  return r == pid;
}

std::string exec(const char* command) {
  if (command == nullptr) return "ERROR";
  // An ignored or caught SIGCHLD would take the shell's status away from pclose.
  const ScopedSigaction sigchld(SIGCHLD, SIG_DFL);
  // Close-on-exec keeps the read end out of programs that other threads start meanwhile.
  CPtr<FILE, pclose> pipe(popen(command, "re"));  // the command's status is not wanted
  if (!pipe) return "ERROR";
  std::string out;
  char chunk[128];
  while (std::fgets(chunk, sizeof(chunk), pipe.get()) != nullptr) {
    // A command that writes without end must not take all memory: past the bound its output is
    // read and dropped, so that it can still finish.
    const size_t len = std::strlen(chunk);
    if (out.size() < kMaxExecOutput) out.append(chunk, std::min(len, kMaxExecOutput - out.size()));
  }
  return out;
}

int fork_and_exec(const char* path, char* const argv[]) {
  if (!valid_call(path, argv)) return 1;
  pid_t pid = fork();
  if (pid < 0) {
    std::fprintf(stderr, "fork() failed with code %d\n", errno);
    return 1;
  }
  if (pid == 0) {
    execv(path, argv);
    child_error("execv() (%s) failed with code %d\n", path, errno);
    _exit(1);
  }
  int status = 0;
  if (!wait_child(pid, status)) {
    std::fprintf(stderr, "waitpid() failed with code %d\n", errno);
    return 1;
  }
  return exit_code(status);
}

int fork_and_exec_as(const char* path, char* const argv[], uint32_t uid, uint32_t gid) {
  if (!valid_call(path, argv)) return 1;
  pid_t pid = fork();
  if (pid < 0) return 1;
  if (pid == 0) {
    // The group is also the only supplementary group: root's own groups must not come along.
    const gid_t group = gid;
    if (setgroups(1, &group) != 0 || setgid(gid) != 0) {
      child_error("Failed to set gid before executing %s [%d]\n", path, errno);
      _exit(1);
    }
    // The child must never go on with root's identity when it is meant to be another user.
    if (setuid(uid) != 0 || getuid() != uid || geteuid() != uid) {
      child_error("Failed to set uid before executing %s [%d]\n", path, errno);
      _exit(1);
    }
    execv(path, argv);
    child_error("execv() (%s) failed with code %d\n", path, errno);
    _exit(1);
  }
  int status = 0;
  if (!wait_child(pid, status)) return 1;
  return exit_code(status);
}

}  // namespace base
