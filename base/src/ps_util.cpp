#include "ps_util.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "unique_fd.h"

namespace {

// A pid file holds a handful of digits; anything past this is not read.
constexpr size_t kPidFileRead = 64;

}  // namespace

const char* ps_get_path(...) { return nullptr; }

pid_t ps_get_pid(const void*) { return 0; }

int ps_safe_kill(const void* arg) {
  pid_t pid = ps_get_pid(arg);
  if (pid <= 0) return pid;
  // Whether the process took the signal shows in the second lookup.
  (void)kill(pid, SIGTERM);
  sleep(1);
  pid = ps_get_pid(arg);
  if (pid <= 0) return pid;
  return kill(pid, SIGKILL);
}

int ps_write_pid_to_file(const char* path) {
  if (path == nullptr) return -1;
  base::UniqueFd fd(open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  if (fd.get() < 0) return -1;
  char text[24];
  const int n = std::snprintf(text, sizeof(text), "%u", static_cast<unsigned>(getpid()));
  // The terminating zero byte is part of the format readers expect.
  const size_t len = static_cast<size_t>(n) + 1;
  if (ftruncate(fd.get(), 0) != 0) return -1;
  // A pid file that could not be written must not be reported as written.
  if (write(fd.get(), text, len) != static_cast<ssize_t>(len)) return -1;
  return 0;
}

pid_t ps_get_pid_from_file(const char* path) {
  if (path == nullptr) return -1;
  base::UniqueFd fd(open(path, O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return 0;
  char text[kPidFileRead + 1] = {};
  size_t got = 0;
  while (got < kPidFileRead) {
    ssize_t n = read(fd.get(), text + got, kPidFileRead - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  text[got] = '\0';
  // Leading blanks and a sign are accepted as a decimal read would; a number out of range names
  // no process.
  char* end = nullptr;
  errno = 0;
  long value = std::strtol(text, &end, 10);
  if (end == text || errno == ERANGE || value > INT_MAX || value < INT_MIN) return 0;
  return static_cast<pid_t>(value);
}
