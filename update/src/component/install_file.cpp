#include "component/install_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "unique_fd.h"
#include "vlkc_log.h"

namespace update::component {

namespace {

constexpr int kNameTries = 16;
constexpr size_t kChunk = 1 << 20;

std::error_code LastError() { return std::error_code(errno, std::generic_category()); }

// Random name characters from the kernel's random source.
bool RandomSuffix(std::string& suffix) {
  static constexpr char kAlphabet[] =
      "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  unsigned char bytes[20];
  if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) return false;
  suffix.clear();
  for (unsigned char b : bytes) suffix += kAlphabet[b % (sizeof kAlphabet - 1)];
  return true;
}

bool WriteAll(int fd, const char* p, size_t left) {
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) {
      errno = EIO;
      return false;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

// Copies all of in to out: in the kernel where it can (within one file system, then between
// two), by read and write where it cannot.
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
      if (n > 0 && !WriteAll(out, buffer.data(), static_cast<size_t>(n))) return false;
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

}  // namespace

TempFile::~TempFile() {
  if (!path_.empty()) ::unlink(path_.c_str());
}

void TempFile::Write(const std::filesystem::path& source, const std::filesystem::path& target,
                     std::error_code& ec, const std::string& prefix) {
  ec.assign(0, std::system_category());
  base::UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) {
    ec = LastError();
    return;
  }
  struct stat st;
  if (::stat(target.c_str(), &st) != 0 && ::fstat(in.get(), &st) != 0) {
    ec = LastError();
    return;
  }
  const mode_t mode = st.st_mode & 07777;

  // A leftover of an earlier run under the same name must not block this one: try new names.
  std::filesystem::path temp;
  int fd = -1;
  for (int i = 0; i < kNameTries && fd < 0; ++i) {
    std::string suffix;
    if (!RandomSuffix(suffix)) {
      ec = LastError();
      return;
    }
    const std::string name = prefix.empty() ? "." + target.filename().string() + "." : prefix;
    temp = target.parent_path() / (name + suffix);
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    ec = LastError();
    return;
  }
  path_ = temp;
  target_ = target;
  const bool written = CopyAll(in.get(), fd) && ::fchmod(fd, mode) == 0 && ::fsync(fd) == 0;
  const int write_errno = errno;
  // A delayed write error shows in the close, so its result counts too.
  const bool closed = ::close(fd) == 0;
  if (!written || !closed) {
    ec.assign(!written ? write_errno : errno, std::generic_category());
    ::unlink(path_.c_str());
    path_.clear();
  }
}

void TempFile::Commit(std::error_code& ec) {
  ec.assign(0, std::system_category());
  if (::rename(path_.c_str(), target_.c_str()) != 0) {
    ec = LastError();
    return;
  }
  path_.clear();
  // The rename itself reaches the disk with the directory; the new file is already complete, so a
  // failure here changes nothing the caller could act on.
  base::UniqueFd dir(::open(target_.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) ::fsync(dir.get());
}

void InstallFile(const std::filesystem::path& source, const std::filesystem::path& target,
                 std::error_code& ec) {
  TempFile temp;
  temp.Write(source, target, ec);
  if (!ec) temp.Commit(ec);
}

void RemoveOrWarn(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) VLKC_LOG(VLKC_LOG_WARNING, "Failed to remove %s: %s", path.c_str(), ec.message().c_str());
}

}  // namespace update::component
