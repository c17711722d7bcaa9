#include "one_instance.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "one_instance_file.h"
#include "vlkc_log.h"
namespace {
using namespace base::lock_file;
constexpr const char kModule[] = "one_instance";
constexpr const char kRunning[] = "Another instance of this program is running.";
struct { const char* path = nullptr; int fd = -1; pid_t pid = 0; } g_lock;  // fd is never closed
void Say(const char* function, int line);
void Hold(int fd);
void Release(int fd);
// A result of one_instance_take with errno as it was when the step failed.
int Failed(int result, int err) {
  errno = err;
  return result;
}
}  // namespace

void only_one_instance(const char* path) {
  const int taken = one_instance_take(path);
  if (taken == 0) return;
  one_instance_say(taken, errno);
  exit(1);
}

int one_instance_take(const char* path) {
  g_lock.path = path;
  if (g_lock.fd >= 0 && NamesPath(g_lock.fd, path)) return 0;
  if (one_instance_running(path) != 0) return ONE_INSTANCE_RUNNING;
  constexpr int kMaxAttempts = 8;
  for (int attempt = 0;; ++attempt) {
    int fd = open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
      const int err = errno;
      if (fd >= 0) close(fd);
      return Failed(ONE_INSTANCE_NO_FILE, err);
    }
    // The file is truncated only once locked, so a refused start leaves the holder's pid alone.
    // Only a lock held by a process of our user means a running instance: another user's lock
    // is one it took on a file it could open. Once locked, the path must still name the locked
    // file: an exiting holder unlinks it, and a start after that would create and lock a new file
    // beside ours; then we try again. A path that keeps changing under us counts as held: giving
    // up beats spinning. On success the descriptor stays open for the process's life.
    const bool locked = LockWhole(fd);
    if ((!locked && !RunsAsOtherUser(LockHolder(fd))) || attempt == kMaxAttempts) {
      close(fd);
      return ONE_INSTANCE_RUNNING;
    }
    if (!locked || !IsPrivate(st)) {
      // Another user holds it or could have opened it, and could hold its lock once we end: a
      // fresh file of ours takes its place. The old one stays locked by us until then, if it is.
      const int fresh = ReplaceWithFresh(path, st);
      const int err = errno;
      close(fd);
      if (fresh == kGone) continue;
      if (fresh == kLost) return ONE_INSTANCE_RUNNING;
      if (fresh < 0) return Failed(ONE_INSTANCE_NO_FILE, err);
      Hold(fresh);
      return 0;
    }
    if (!NamesPath(fd, path)) {
      close(fd);
      continue;
    }
    if (!WritePid(fd)) {
      const int err = errno;
      close(fd);  // releases the lock
      return Failed(ONE_INSTANCE_NO_PID, err);
    }
    Hold(fd);
    return 0;
  }
}

void one_instance_say(int result, int err) {
  switch (result) {
    case ONE_INSTANCE_RUNNING:
      Say("only_one_instance", __LINE__);
      return;
    case ONE_INSTANCE_NO_PID:
      fprintf(stderr, "write() failed: %s\n", strerror(err));
      vlkc_write_logv(kModule, VLKC_LOG_ERROR, __FILE__, __func__, __LINE__,
                      "write() failed with errno %d", err);
      return;
    default:
      fprintf(stderr, "Failed to create instance lock file [%d]\n", err);
      vlkc_write_logv(kModule, VLKC_LOG_INFO, __FILE__, __func__, __LINE__,
                      "Failed to create instance lock file\n");
      return;
  }
}

// F_GETLK never reports the asking process's own locks, so in the holder the answer is 0. The
// descriptor opened for the question stays open if it names the file this process holds locked:
// closing it would release that lock.
int one_instance_running(const char* path) {
  int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? 0 : 1;
  const pid_t holder = LockHolder(fd);
  if (holder < 0) {
    const int err = errno;
    perror("fcntl() failed");
    vlkc_write_logv(kModule, VLKC_LOG_ERROR, __FILE__, __func__, __LINE__, "fcntl() failed: %s",
                    strerror(err));
    Release(fd);
    return 1;
  }
  Release(fd);
  return holder != 0 && !RunsAsOtherUser(holder) ? 1 : 0;
}

void remove_lock_file(void) {
  // A forked child that exits must not take the parent's lock file with it.
  if (g_lock.path != nullptr && (g_lock.pid == 0 || g_lock.pid == getpid())) unlink(g_lock.path);
}

namespace {

void Say(const char* function, int line) {
  puts(kRunning);
  vlkc_write_logv(kModule, VLKC_LOG_INFO, __FILE__, function, line, "%s\n", kRunning);
}

void Hold(int fd) {
  g_lock.fd = fd;
  g_lock.pid = getpid();
  atexit(remove_lock_file);
}

// Closing any descriptor of the locked file would drop this process's lock on it: such a
// descriptor is left open for the process's life instead.
void Release(int fd) {
  struct stat a, b;
  if (g_lock.fd >= 0 && fstat(fd, &a) == 0 && fstat(g_lock.fd, &b) == 0 &&
      a.st_dev == b.st_dev && a.st_ino == b.st_ino)
    return;
  close(fd);
}

}  // namespace

void one_instance_say_refused(void) { Say(__func__, __LINE__); }
