#include "component/install_file.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "c_ptr.h"
#include "last_error.h"
#include "unique_fd.h"
#include "vlkc_log.h"
#include "write_all.h"

namespace update::component {

namespace {

constexpr int kNameTries = 16;
constexpr size_t kChunk = 1 << 20;
constexpr size_t kSuffixLength = 20;
constexpr char kAlphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

// Random name characters from the kernel's random source.
bool RandomSuffix(std::string& suffix) {
  unsigned char bytes[kSuffixLength];
  if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) return false;
  suffix.clear();
  for (unsigned char b : bytes) suffix += kAlphabet[b % (sizeof kAlphabet - 1)];
  return true;
}

// Whether name is prefix followed by exactly one suffix of RandomSuffix's shape.
bool IsTempName(const std::string& name, const std::string& prefix) {
  if (name.size() != prefix.size() + kSuffixLength || name.compare(0, prefix.size(), prefix) != 0) {
    return false;
  }
  for (size_t i = prefix.size(); i < name.size(); ++i) {
    const char c = name[i];
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return false;
  }
  return true;
}

// Locks over the whole file on the open file description, not on the process: every descriptor of
// that description shares the lock, and the lock lasts until the last of them is closed.
bool LockWhole(int fd, short type) {
  struct flock lock = {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  return ::fcntl(fd, F_OFD_SETLK, &lock) == 0;
}

// A writer killed between its temporary file and the rename leaves the file behind, and every
// such left-over holds a whole copy of what was installed: without this they fill the disk. Only
// regular files of exactly the writer's name pattern go, and only when no live writer holds the
// file's write lock; the entry is checked through the descriptor that takes the lock, so what is
// removed is what was checked. Best effort: whatever cannot be checked stays.
//
// A live writer is told by its write lock alone: only a descriptor open for writing can take one,
// and no other user can open the file before it is complete, so a user who may only read it
// cannot make a left-over look alive by holding a lock of another kind on it. The read lock taken
// here is refused while a writer holds its lock, and keeps a writer that has just created the file
// from locking it until the name is gone.
void RemoveLeftovers(const std::filesystem::path& dir, const std::string& prefix) {
  base::DirPtr listing(::opendir(dir.c_str()));
  if (!listing) return;
  const int dir_fd = ::dirfd(listing.get());
  while (const dirent* entry = ::readdir(listing.get())) {
    const std::string name = entry->d_name;
    if (!IsTempName(name, prefix)) continue;
    struct stat named;
    if (::fstatat(dir_fd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(named.st_mode)) {
      continue;
    }
    base::UniqueFd fd(
        ::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat opened;
    // A copy has one name: a file with a second one is not what a killed writer left.
    if (!fd.ok() || ::fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode) ||
        opened.st_dev != named.st_dev || opened.st_ino != named.st_ino ||
        opened.st_nlink != 1 || !LockWhole(fd.get(), F_RDLCK)) {
      continue;
    }
    if (::unlinkat(dir_fd, name.c_str(), 0) == 0) {
      VLKC_LOG(VLKC_LOG_INFO, "Removed what an earlier run left: %s", (dir / name).c_str());
    }
  }
}

// The name pattern of the temporary files beside target: prefix, or "." + target's name + ".".
std::string TempPrefix(const std::filesystem::path& target, const std::string& prefix) {
  return prefix.empty() ? "." + target.filename().string() + "." : prefix;
}

// Whether path still names the file open at fd.
bool NamesFile(const std::filesystem::path& path, int fd) {
  struct stat named, opened;
  return ::lstat(path.c_str(), &named) == 0 && ::fstat(fd, &opened) == 0 &&
         named.st_dev == opened.st_dev && named.st_ino == opened.st_ino;
}

}  // namespace

bool CopyAll(int in, int out) {
  enum { kRange, kSendfile, kReadWrite } how = kRange;
  std::vector<char> buffer;
  for (;;) {
    ssize_t n;
    if (how == kRange) {
      n = ::copy_file_range(in, nullptr, out, nullptr, kChunk * 64, 0);
    } else if (how == kSendfile) {
      n = ::sendfile(out, in, nullptr, kChunk * 64);
    } else {
      n = ::read(in, buffer.data(), buffer.size());
      if (n > 0 && !base::WriteAll(out, buffer.data(), static_cast<size_t>(n))) return false;
    }
    if (n > 0) continue;
    if (n == 0) return true;
    if (errno == EINTR) continue;
    if (how == kReadWrite ||
        (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)) {
      return false;
    }
    // Nothing was copied by the call that failed, so the next way starts where this one stopped.
    how = how == kRange ? kSendfile : kReadWrite;
    if (how == kReadWrite) buffer.resize(kChunk);
  }
}

TempFile::~TempFile() {
  if (!path_.empty()) ::unlink(path_.c_str());
}

void TempFile::Write(const std::filesystem::path& source, const std::filesystem::path& target,
                     std::error_code& ec, const std::string& prefix) {
  ec.clear();
  base::UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) {
    ec = LastError();
    return;
  }
  const std::string name = TempPrefix(target, prefix);
  RemoveLeftovers(target.parent_path(), name);

  // A name taken by another writer must not block this one: try new names.
  std::filesystem::path temp;
  base::UniqueFd fd;
  for (int i = 0; i < kNameTries && !fd.ok(); ++i) {
    std::string suffix;
    if (!RandomSuffix(suffix)) {
      ec = LastError();
      return;
    }
    temp = target.parent_path() / (name + suffix);
    fd.Reset(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd.ok()) {
      if (errno != EEXIST) break;
      continue;
    }
    // Another writer's clean-up may take the new file for a left-over in the instant before the
    // lock: it holds the file's read lock while it removes the name, or has removed it already.
    // Either way this file is lost to the name, so this writer moves on to a new one. A file
    // system without locks only loses the first check.
    const bool refused = !LockWhole(fd.get(), F_WRLCK) && (errno == EAGAIN || errno == EACCES);
    if (refused || !NamesFile(temp, fd.get())) {
      fd.Reset();
      errno = EEXIST;
    }
  }
  if (!fd.ok()) {
    ec = LastError();
    return;
  }
  path_ = temp;
  target_ = target;
  // The lock lives on the file's open description, so a second descriptor keeps it past the close.
  // That descriptor can write into what becomes the installed file: no child may inherit it.
  lock_.Reset(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
  const bool written = lock_.ok() && CopyAll(in.get(), fd.get()) &&
                       ::fchmod(fd.get(), kInstalledMode) == 0 &&
                       ::fsync(fd.get()) == 0;
  const int write_errno = errno;
  // A delayed write error shows in the close, so its result counts too.
  const bool closed = ::close(fd.Release()) == 0;
  if (!written || !closed) {
    ec.assign(!written ? write_errno : errno, std::generic_category());
    ::unlink(path_.c_str());
    path_.clear();
    lock_.Reset();
  }
}

void TempFile::Commit(std::error_code& ec) {
  ec.clear();
  if (::rename(path_.c_str(), target_.c_str()) != 0) {
    ec = LastError();
    return;
  }
  path_.clear();
  lock_.Reset();
  // The rename itself reaches the disk with the directory; the new file is already complete, so a
  // failure here changes nothing the caller could act on.
  base::UniqueFd dir(::open(target_.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) ::fsync(dir.get());
}

void RemoveLeftoverCopies(const std::filesystem::path& target, const std::string& prefix) {
  RemoveLeftovers(target.parent_path(), TempPrefix(target, prefix));
}

void InstallFile(const std::filesystem::path& source, const std::filesystem::path& target,
                 std::error_code& ec) {
  TempFile temp;
  temp.Write(source, target, ec);
  if (!ec) temp.Commit(ec);
}

}  // namespace update::component
