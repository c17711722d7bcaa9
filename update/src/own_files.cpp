#include "own_files.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

#include "c_ptr.h"
#include "last_error.h"
#include "vlkc_log.h"

namespace update::own_files {

namespace {

constexpr int kNameTries = 16;
constexpr char kAlphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

std::string Join(const std::string& dir, const std::string& name) {
  return dir == "/" ? "/" + name : dir + "/" + name;
}

// name's aside name with a fresh random part; empty when the kernel gives no random bytes.
std::string AsideName(const std::string& name) {
  unsigned char bytes[6];
  if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) return {};
  std::string aside = name + kAsideMark;
  for (unsigned char b : bytes) aside += kAlphabet[b % (sizeof kAlphabet - 1)];
  return aside;
}

// The walk that stands in for openat2 on kernels without it (before 5.6).
base::UniqueFd WalkNoLinks(const std::string& path) {
  const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  base::UniqueFd at(::open(path[0] == '/' ? "/" : ".", flags));
  size_t begin = 0;
  while (at.ok() && begin < path.size()) {
    size_t end = path.find('/', begin);
    if (end == std::string::npos) end = path.size();
    const std::string part = path.substr(begin, end - begin);
    begin = end + 1;
    if (part.empty() || part == ".") continue;
    const int next = ::openat(at.get(), part.c_str(), flags);
    struct stat st {};
    // With O_DIRECTORY a link reads as no folder; it is told as openat2 tells it.
    if (next < 0 && errno == ENOTDIR &&
        ::fstatat(at.get(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
      errno = ELOOP;
    }
    at.Reset(next);
  }
  return at;
}

}  // namespace

Flaw FlawOf(const struct stat& st, Kind kind, uid_t owner) {
  if (S_ISLNK(st.st_mode)) return Flaw::kLink;
  if (kind == Kind::kFolder ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) {
    return Flaw::kWrongKind;
  }
  if (st.st_uid != owner) return Flaw::kOwner;
  // A second name elsewhere lets whoever made it change the file through that name.
  if (kind == Kind::kFile && st.st_nlink > 1) return Flaw::kHardLinks;
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return Flaw::kWritable;
  return Flaw::kNone;
}

Flaw FolderFlaw(const std::string& path, std::string& folder, std::error_code& ec) {
  ec.clear();
  const std::size_t slash = path.rfind('/');
  folder = slash == std::string::npos || slash == 0 ? "/" : path.substr(0, slash);
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) {
    ec = LastError();
    return Flaw::kNone;
  }
  return FlawOf(st, Kind::kFolder, 0);
}

const char* FlawText(Flaw flaw, Kind kind) {
  switch (flaw) {
    case Flaw::kNone: return nullptr;
    case Flaw::kLink: return "it is a link";
    case Flaw::kWrongKind:
      return kind == Kind::kFolder ? "it is not a folder" : "it is not a regular file";
    case Flaw::kOwner: return "it is another user's";
    case Flaw::kHardLinks: return "it has more than one hard link";
    case Flaw::kWritable: return "others may write to it";
  }
  return nullptr;
}

const char* Fault(const struct stat& st, Kind kind) {
  return FlawText(FlawOf(st, kind, ::geteuid()), kind);
}

StateFile ReadStateFile(const std::string& path, std::size_t max_size, std::error_code& ec) {
  ec.clear();
  StateFile file;
  // Non-blocking: a FIFO put at the name opens at once and is then refused as no regular file.
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd.ok()) {
    ec = LastError();
    return file;
  }
  file.opened = true;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    ec = LastError();
    return file;
  }
  file.flaw = FlawOf(st, Kind::kFile, 0);
  if (file.flaw != Flaw::kNone) {
    ec = std::make_error_code(std::errc::operation_not_permitted);
    return file;
  }
  if (static_cast<uint64_t>(st.st_size) > max_size) {
    ec = std::make_error_code(std::errc::file_too_large);
    return file;
  }
  file.text.assign(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t have = 0;
  while (have < file.text.size()) {
    const ssize_t n = ::read(fd.get(), &file.text[have], file.text.size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ec = LastError();
      return file;
    }
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  file.text.resize(have);
  return file;
}

Moved MoveAside(const std::string& dir, const std::string& name, Kind kind, std::error_code& ec) {
  ec.clear();
  Moved moved;
  moved.from = Join(dir, name);
  base::UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat st {};
  if (!dir_fd.ok() || ::fstatat(dir_fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) ec = LastError();
    return moved;
  }
  moved.why = Fault(st, kind);
  if (moved.why == nullptr) return moved;
  // The folder is root's alone once it has been claimed itself, so no one else can put an
  // entry at a random name meanwhile; the loop only keeps a rename from replacing one.
  for (int i = 0; i < kNameTries; ++i) {
    const std::string aside = AsideName(name);
    if (aside.empty()) break;
    if (::renameat2(dir_fd.get(), name.c_str(), dir_fd.get(), aside.c_str(), RENAME_NOREPLACE) ==
        0) {
      moved.to = Join(dir, aside);
      return moved;
    }
    if (errno != EEXIST) break;
  }
  ec = LastError();
  return moved;
}

void SayMoved(const Moved& moved) {
  VLKC_LOG(VLKC_LOG_WARNING, "Moved %s aside to %s: %s", moved.from.c_str(), moved.to.c_str(),
           moved.why);
}

void ClaimOrSay(const std::string& dir, const std::string& name, Kind kind, std::error_code& ec) {
  const Moved moved = MoveAside(dir, name, kind, ec);
  if (ec) {
    VLKC_LOG(VLKC_LOG_ERROR, "Failed to move %s aside: %s", moved.from.c_str(),
             ec.message().c_str());
  } else if (!moved.to.empty()) {
    SayMoved(moved);
  }
}

base::UniqueFd OpenFolderNoLinks(const std::string& path, std::error_code& ec) {
  ec.clear();
  if (path.empty()) {
    ec = std::make_error_code(std::errc::no_such_file_or_directory);
    return base::UniqueFd();
  }
  struct open_how how {};
  how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS;
  base::UniqueFd fd(static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how,
                                               sizeof how)));
  // A kernel or a filter that does not know the call: the walk does the same.
  if (!fd.ok() && (errno == ENOSYS || errno == EPERM)) fd = WalkNoLinks(path);
  if (!fd.ok()) ec = LastError();
  return fd;
}

std::vector<std::string> Names(int dir_fd, const std::function<bool(const std::string&)>& match) {
  std::vector<std::string> names;
  const int listed = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  if (listed < 0) return names;
  base::DirPtr listing(::fdopendir(listed));
  if (!listing) {
    ::close(listed);
    return names;
  }
  while (const dirent* entry = ::readdir(listing.get())) {
    if (match(entry->d_name)) names.emplace_back(entry->d_name);
  }
  return names;
}

void RemoveLeftovers(int dir_fd, const std::string& dir,
                     const std::function<bool(const std::string&)>& match) {
  for (const std::string& name : Names(dir_fd, match)) {
    struct stat st {};
    // A link is neither followed nor removed, and a file with another name is more than a
    // left-over: removing this name would take a name from a file that was not ours to leave.
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
        st.st_uid != ::geteuid() || st.st_nlink != 1) {
      continue;
    }
    const std::string path = Join(dir, name);
    if (::unlinkat(dir_fd, name.c_str(), 0) == 0) {
      VLKC_LOG(VLKC_LOG_INFO, "Removed what an earlier run left: %s", path.c_str());
    } else {
      VLKC_LOG(VLKC_LOG_WARNING, "Failed to remove %s: %s", path.c_str(),
               LastError().message().c_str());
    }
  }
}

}  // namespace update::own_files
