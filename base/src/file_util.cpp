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

#include "c_ptr.h"
#include "unique_fd.h"
#include "write_all.h"

namespace {

constexpr size_t kCopyChunk = 4096;

int ReportDeleteFailure(const std::string& path, int err) {
  fprintf(stderr, "Failed to delete %s [%d]\n", path.c_str(), err);
  return -1;
}

// Names in the directory open at dir_fd, "." and ".." left out. Reading them all before removing
// anything keeps the walk independent of how the directory stream treats removed entries. The
// copy is close-on-exec from the start: a child started meanwhile must not inherit it.
bool ReadNames(int dir_fd, std::vector<std::string>* names) {
  base::UniqueFd fd(fcntl(dir_fd, F_DUPFD_CLOEXEC, 0));
  if (!fd.ok()) return false;
  const base::DirPtr dir(fdopendir(fd.get()));
  if (dir == nullptr) return false;
  fd.Release();  // the directory stream owns it now
  errno = 0;
  while (struct dirent* e = readdir(dir.get())) {
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names->push_back(e->d_name);
    errno = 0;
  }
  return errno == 0;
}

// One directory of the walk: how it was reached and which sub-directories are still to visit.
struct Level {
  std::string name;  // its name in the parent
  dev_t dev;
  ino_t ino;
  std::vector<std::string> subdirs;
};

std::string PathOf(const std::vector<Level>& stack, const std::string& top) {
  std::string path = top;
  for (size_t i = 1; i < stack.size(); ++i) path += "/" + stack[i].name;
  return path;
}

// Removes what the directory open at fd holds except its sub-directories, which are listed in
// level. Directories on another file system (mount points) are left; their parent's removal
// then fails and is reported. Only directories are compared: an overlay file system reports its
// files with the device of the layer they come from, and unlinking a name never reaches into
// another file system anyway.
int ClearFiles(int fd, Level* level, const std::vector<Level>& stack, const std::string& top) {
  std::vector<std::string> names;
  if (!ReadNames(fd, &names)) return ReportDeleteFailure(PathOf(stack, top), errno);
  for (const std::string& name : names) {
    struct stat st;
    if (fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return ReportDeleteFailure(PathOf(stack, top) + "/" + name, errno);
    }
    if (S_ISDIR(st.st_mode)) {
      if (st.st_dev == stack.front().dev) level->subdirs.push_back(name);
    } else if (unlinkat(fd, name.c_str(), 0) != 0) {
      return ReportDeleteFailure(PathOf(stack, top) + "/" + name, errno);
    }
  }
  return 0;
}

// Opens name under the directory fd as a directory without following a symbolic link: the
// descriptor, or -1 with errno set.
int OpenDirAt(int fd, const char* name, struct stat* st) {
  base::UniqueFd dir(
      openat(fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (dir.ok() && fstat(dir.get(), st) != 0) {
    const int err = errno;
    dir.Reset();
    errno = err;
    return -1;
  }
  return dir.Release();
}

}  // namespace

// The walk holds one directory open at a time (two while it moves), whatever the depth of the
// tree. Every step works relative to an open directory, so a symbolic link swapped in during the
// walk is removed, never followed; each directory entered must be the one just examined, and the
// way back up through ".." must lead to the directory we came down from.
int file_rm_dir(const char* path) {
  if (path == nullptr || *path == '\0') return ReportDeleteFailure("", ENOENT);
  const std::string top = path;
  struct stat st;
  if (lstat(path, &st) != 0) return ReportDeleteFailure(top, errno);
  if (!S_ISDIR(st.st_mode)) {
    // A link or file at the top is removed itself; a link's target is never touched.
    return unlink(path) == 0 ? 0 : ReportDeleteFailure(top, errno);
  }
  struct stat opened;
  base::UniqueFd cur(OpenDirAt(AT_FDCWD, path, &opened));
  if (!cur.ok()) return ReportDeleteFailure(top, errno);
  if (opened.st_dev != st.st_dev || opened.st_ino != st.st_ino)
    return ReportDeleteFailure(top, EBUSY);

  std::vector<Level> stack;
  stack.push_back(Level{"", opened.st_dev, opened.st_ino, {}});
  if (ClearFiles(cur.get(), &stack.back(), stack, top) != 0) return -1;
  for (;;) {
    if (!stack.back().subdirs.empty()) {
      const std::string name = stack.back().subdirs.back();
      stack.back().subdirs.pop_back();
      struct stat seen, entered;
      if (fstatat(cur.get(), name.c_str(), &seen, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;
        return ReportDeleteFailure(PathOf(stack, top) + "/" + name, errno);
      }
      const int sub = OpenDirAt(cur.get(), name.c_str(), &entered);
      if (sub < 0) return ReportDeleteFailure(PathOf(stack, top) + "/" + name, errno);
      cur.Reset(sub);
      stack.push_back(Level{name, entered.st_dev, entered.st_ino, {}});
      if (entered.st_dev != seen.st_dev || entered.st_ino != seen.st_ino)
        return ReportDeleteFailure(PathOf(stack, top), EBUSY);
      if (ClearFiles(cur.get(), &stack.back(), stack, top) != 0) return -1;
      continue;
    }
    if (stack.size() == 1) break;

    struct stat parent_st;
    const int parent = OpenDirAt(cur.get(), "..", &parent_st);
    if (parent < 0) return ReportDeleteFailure(PathOf(stack, top), errno);
    cur.Reset(parent);
    const Level& up = stack[stack.size() - 2];
    if (parent_st.st_dev != up.dev || parent_st.st_ino != up.ino)
      return ReportDeleteFailure(PathOf(stack, top), EBUSY);
    if (unlinkat(cur.get(), stack.back().name.c_str(), AT_REMOVEDIR) != 0)
      return ReportDeleteFailure(PathOf(stack, top), errno);
    stack.pop_back();
  }
  cur.Reset(-1);
  if (rmdir(path) != 0) return ReportDeleteFailure(top, errno);
  return 0;
}

int file_write_string(const char* path, const char* text) {
  if (path == nullptr || *path == '\0' || text == nullptr) return -1;
  base::UniqueFd fd(open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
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
  base::UniqueFd in(open(from, O_RDONLY | O_CLOEXEC));
  if (!in.ok()) return -1;
  base::UniqueFd out(open(to, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!out.ok()) return -2;
  char buf[kCopyChunk];
  for (;;) {
    ssize_t n = read(in.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -3;
    }
    if (n == 0) return 0;
    // A copy that silently lost data would be reported as complete.
    if (!base::WriteAll(out.get(), buf, static_cast<size_t>(n))) return -4;
  }
}
