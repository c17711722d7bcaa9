#include "file_util.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

constexpr size_t kCopyChunk = 4096;

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_;
};

bool IsRightDir(const struct stat& st, int mode) {
  return S_ISDIR(st.st_mode) && st.st_mode == (S_IFDIR | static_cast<mode_t>(mode)) &&
         st.st_uid == geteuid();
}

int ReportDeleteFailure(const std::string& path, int err) {
  fprintf(stderr, "Failed to delete %s [%d]", path.c_str(), err);
  return -1;
}

// Names in the directory open at dir_fd, "." and ".." left out. Reading them all before removing
// anything keeps the walk independent of how the directory stream treats removed entries.
bool ReadNames(int dir_fd, std::vector<std::string>* names) {
  int fd = dup(dir_fd);
  if (fd < 0) return false;
  DIR* dir = fdopendir(fd);
  if (dir == nullptr) {
    close(fd);
    return false;
  }
  errno = 0;
  while (struct dirent* e = readdir(dir)) {
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names->push_back(e->d_name);
    errno = 0;
  }
  bool ok = errno == 0;
  closedir(dir);
  return ok;
}

// Empties the directory open at dir_fd (named path, on device dev), depth first. Every step works
// relative to an open directory, so a symbolic link swapped in during the walk is removed, never
// followed. One descriptor is held per level of depth.
int EmptyDir(int dir_fd, const std::string& path, dev_t dev) {
  std::vector<std::string> names;
  if (!ReadNames(dir_fd, &names)) return ReportDeleteFailure(path, errno);
  for (const std::string& name : names) {
    const std::string entry = path + "/" + name;
    struct stat st;
    if (fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return ReportDeleteFailure(entry, errno);
    }
    // A mount point belongs to another file system: it is neither entered nor removed, so its
    // parent stays and the walk reports that parent.
    if (st.st_dev != dev) continue;
    if (S_ISDIR(st.st_mode)) {
      Fd sub(openat(dir_fd, name.c_str(),
                    O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
      struct stat opened;
      if (!sub.ok() || fstat(sub.get(), &opened) != 0) return ReportDeleteFailure(entry, errno);
      if (opened.st_dev != st.st_dev || opened.st_ino != st.st_ino)
        return ReportDeleteFailure(entry, EBUSY);
      if (EmptyDir(sub.get(), entry, dev) != 0) return -1;
      if (unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) != 0)
        return ReportDeleteFailure(entry, errno);
    } else if (unlinkat(dir_fd, name.c_str(), 0) != 0) {
      return ReportDeleteFailure(entry, errno);
    }
  }
  return 0;
}

}  // namespace

int file_rm_dir(const char* path) {
  if (path == nullptr || *path == '\0') return ReportDeleteFailure("", ENOENT);
  struct stat st;
  if (lstat(path, &st) != 0) return ReportDeleteFailure(path, errno);
  if (!S_ISDIR(st.st_mode)) {
    // A link or file at the top is removed itself; a link's target is never touched.
    return unlink(path) == 0 ? 0 : ReportDeleteFailure(path, errno);
  }
  Fd dir(open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  struct stat opened;
  if (!dir.ok() || fstat(dir.get(), &opened) != 0) return ReportDeleteFailure(path, errno);
  if (opened.st_dev != st.st_dev || opened.st_ino != st.st_ino)
    return ReportDeleteFailure(path, EBUSY);
  if (EmptyDir(dir.get(), path, opened.st_dev) != 0) return -1;
  if (rmdir(path) != 0) return ReportDeleteFailure(path, errno);
  return 0;
}

int file_create_one_dir(const char* path, int mode) {
  struct stat st;
  if (lstat(path, &st) == 0) {
    if (IsRightDir(st, mode)) return 0;
    if (S_ISDIR(st.st_mode)) {
      if (file_rm_dir(path) != 0) {
        fprintf(stderr, "Failed to remove structure: %s\n", path);
        return -1;
      }
    } else if (remove(path) != 0) {
      fprintf(stderr, "Failed to remove structure: %s [%d]\n", path, errno);
      return -1;
    }
  } else if (errno != ENOENT) {
    fprintf(stderr, "Failed to stat structure: %s [%d]\n", path, errno);
    return -1;
  }

  if (mkdir(path, static_cast<mode_t>(mode)) != 0) {
    fprintf(stderr, "Failed to create structure: %s [%d]\n", path, errno);
    return -1;
  }
  // Explicitly, so that the process's umask has no say in the mode.
  if (chmod(path, static_cast<mode_t>(mode)) != 0) {
    fprintf(stderr, "Failed to chmod on structure: %s [%d]\n", path, errno);
    return -1;
  }
  return 0;
}

int file_write_string(const char* path, const char* text) {
  if (path == nullptr || *path == '\0' || text == nullptr) return -1;
  Fd fd(open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd.ok()) return -2;
  const size_t len = strlen(text);
  ssize_t n = write(fd.get(), text, len);
  return n >= 0 && static_cast<size_t>(n) == len ? 0 : -1;
}

int file_is_setuid(const char* path) {
  struct stat st;
  if (path == nullptr || stat(path, &st) != 0) return 0;
  return (st.st_mode & S_ISUID) != 0 && st.st_uid == 0 ? 1 : 0;
}

int file_copy(const char* from, const char* to) {
  Fd in(open(from, O_RDONLY | O_CLOEXEC));
  if (!in.ok()) return -1;
  Fd out(open(to, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!out.ok()) return -2;
  char buf[kCopyChunk];
  for (;;) {
    ssize_t n = read(in.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -3;
    }
    if (n == 0) return 0;
    for (ssize_t done = 0; done < n;) {
      ssize_t w = write(out.get(), buf + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      // A copy that silently lost data would be reported as complete.
      if (w <= 0) return -4;
      done += w;
    }
  }
}
