#include "one_instance.h"
#include "vlkc_log.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
constexpr const char kModule[] = "one_instance";
constexpr const char kRunning[] = "Another instance of this program is running.";
struct { const char* path = nullptr; int fd = -1; pid_t pid = 0; } g_lock;  // fd is never closed
bool LockWhole(int fd);
bool NamesPath(int fd, const char* path);
bool WritePid(int fd);
void Release(int fd);
}  // namespace

void only_one_instance(const char* path) {
  g_lock.path = path;
  if (g_lock.fd >= 0 && NamesPath(g_lock.fd, path)) return;
  if (one_instance_running(path) != 0) {
    puts(kRunning);
    vlkc_write_logv(kModule, VLKC_LOG_INFO, __FILE__, __func__, __LINE__, "%s\n", kRunning);
    exit(1);
  }
  constexpr int kMaxAttempts = 8;
  for (int attempt = 0;; ++attempt) {
    int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
      fprintf(stderr, "Failed to create instance lock file [%d]\n", errno);
      vlkc_write_logv(kModule, VLKC_LOG_INFO, __FILE__, __func__, __LINE__,
                      "Failed to create instance lock file\n");
      exit(1);
    }
    // The file is truncated only once locked, so a refused start leaves the holder's pid alone.
    // Once locked, the path must still name the locked file: an exiting holder unlinks it, and a
    // start after that would create and lock a new file beside ours; then we try again. A path
    // that keeps changing under us counts as held: giving up beats spinning. On success the
    // descriptor stays open for the process's life.
    if (!LockWhole(fd) || attempt == kMaxAttempts) {
      puts(kRunning);
      vlkc_write_logv(kModule, VLKC_LOG_INFO, __FILE__, __func__, __LINE__, "%s\n", kRunning);
      exit(1);  // closes fd
    }
    if (!NamesPath(fd, path)) {
      close(fd);
      continue;
    }
    if (!WritePid(fd)) {
      const int err = errno;
      perror("write() failed");
      vlkc_write_logv(kModule, VLKC_LOG_ERROR, __FILE__, __func__, __LINE__,
                      "write() failed with errno %d", err);
      exit(1);  // closes fd, releasing the lock
    }
    g_lock.fd = fd;
    g_lock.pid = getpid();
    atexit(remove_lock_file);
    return;
  }
}

// F_GETLK never reports the asking process's own locks, so in the holder the answer is 0. The
// descriptor opened for the question stays open if it names the file this process holds locked:
// closing it would release that lock.
int one_instance_running(const char* path) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? 0 : 1;
  struct flock lock = {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 0;
  if (fcntl(fd, F_GETLK, &lock) != 0) {
    const int err = errno;
    perror("fcntl() failed");
    vlkc_write_logv(kModule, VLKC_LOG_ERROR, __FILE__, __func__, __LINE__, "fcntl() failed: %s",
                    strerror(err));
    Release(fd);
    return 1;
  }
  Release(fd);
  return lock.l_type != F_UNLCK ? 1 : 0;
}

void remove_lock_file(void) {
  // A forked child that exits must not take the parent's lock file with it.
  if (g_lock.path != nullptr && (g_lock.pid == 0 || g_lock.pid == getpid())) unlink(g_lock.path);
}

namespace {

bool SameInode(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool LockWhole(int fd) {
  struct flock lock = {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 0;
  return fcntl(fd, F_SETLK, &lock) == 0;
}

bool NamesPath(int fd, const char* path) {
  struct stat opened, named;
  return fstat(fd, &opened) == 0 && stat(path, &named) == 0 && SameInode(opened, named);
}

bool WritePid(int fd) {
  // Not 0666: a file every user can open is a lock every user can take.
  if (fchmod(fd, 0644) != 0) return false;
  if (ftruncate(fd, 0) != 0) return false;
  char text[32];
  const int len = snprintf(text, sizeof text, "%d", static_cast<int>(getpid()));
  const ssize_t n = pwrite(fd, text, static_cast<size_t>(len), 0);
  if (n == len) return true;
  if (n >= 0) errno = EIO;
  return false;
}

// Closing any descriptor of the locked file would drop this process's lock on it: such a
// descriptor is left open for the process's life instead.
void Release(int fd) {
  struct stat a, b;
  if (g_lock.fd >= 0 && fstat(fd, &a) == 0 && fstat(g_lock.fd, &b) == 0 && SameInode(a, b)) return;
  close(fd);
}

}  // namespace
