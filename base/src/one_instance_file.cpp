#include "one_instance_file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "c_ptr.h"
#include "unique_fd.h"

namespace base {
namespace lock_file {
namespace {

constexpr mode_t kMode = 0600;

bool SameInode(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

struct flock WholeFile(short type) {
  struct flock lock = {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 0;
  return lock;
}

// Whether process pid has a user ID (real, effective, saved, file system: its status file's
// "Uid:" line) other than `uid`; false when that cannot be told. Not the owner of /proc/PID: a process that
// makes itself non-dumpable shows there as root whoever runs it. Not the effective ID alone:
// record locks survive exec, so another user's lock can sit in a set-user-ID program that runs
// with our effective ID while its real user is still the one who took it.
bool HasOtherUid(pid_t pid, uid_t uid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/status";
  const base::FilePtr f(fopen(path.c_str(), "re"));
  if (f == nullptr) return false;
  char line[256];
  bool other = false;
  while (fgets(line, sizeof line, f.get()) != nullptr) {
    unsigned long ids[4] = {};
    if (sscanf(line, "Uid: %lu %lu %lu %lu", &ids[0], &ids[1], &ids[2], &ids[3]) == 4) {
      for (unsigned long id : ids) other = other || id != uid;
      break;
    }
  }
  return other;
}

}  // namespace

bool LockWhole(int fd) {
  struct flock lock = WholeFile(F_WRLCK);
  return fcntl(fd, F_SETLK, &lock) == 0;
}

bool NamesPath(int fd, const char* path) {
  struct stat opened, named;
  return fstat(fd, &opened) == 0 && lstat(path, &named) == 0 && SameInode(opened, named);
}

bool WritePid(int fd) {
  // Through the descriptor, whatever the umask made of it: a file another user can open is a
  // lock another user can hold.
  if (fchmod(fd, kMode) != 0) return false;
  if (ftruncate(fd, 0) != 0) return false;
  char text[32];
  const int len = snprintf(text, sizeof text, "%d", static_cast<int>(getpid()));
  const ssize_t n = pwrite(fd, text, static_cast<size_t>(len), 0);
  if (n == len) return true;
  if (n >= 0) errno = EIO;
  return false;
}

pid_t LockHolder(int fd) {
  struct flock lock = WholeFile(F_WRLCK);
  if (fcntl(fd, F_GETLK, &lock) != 0) return -1;
  return lock.l_type == F_UNLCK ? 0 : lock.l_pid;
}

bool RunsAsOtherUser(pid_t pid) {
  if (pid <= 0) return false;  // not in our view of processes
  return HasOtherUid(pid, geteuid());
}

bool IsPrivate(const struct stat& st) {
  return S_ISREG(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077) == 0;
}

// The fresh file is complete (private, locked, our pid) under a name of its own before the
// exchange, so whoever opens the path from then on finds it held. The exchange swaps whatever is
// at the path; when that is not the file we judged, another start got there first with a file
// of its own, which is swapped back.
int ReplaceWithFresh(const char* path, const struct stat& old) {
  std::string name = std::string(path) + ".XXXXXX";
  UniqueFd fd(mkostemp(&name[0], O_CLOEXEC));
  if (!fd.ok()) return kFailed;
  const bool ready = LockWhole(fd.get()) && WritePid(fd.get());
  if (!ready || renameat2(AT_FDCWD, name.c_str(), AT_FDCWD, path, RENAME_EXCHANGE) != 0) {
    const int err = errno;
    (void)unlink(name.c_str());
    errno = err;
    return ready && err == ENOENT ? kGone : kFailed;
  }
  struct stat displaced;
  if (lstat(name.c_str(), &displaced) == 0 && SameInode(displaced, old)) {
    (void)unlink(name.c_str());
    return fd.Release();
  }
  // Back under its fresh name and then away: the other start's file is at the path again.
  if (renameat2(AT_FDCWD, name.c_str(), AT_FDCWD, path, RENAME_EXCHANGE) == 0)
    (void)unlink(name.c_str());
  return kLost;
}

}  // namespace lock_file
}  // namespace base
