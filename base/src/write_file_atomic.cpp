/*
 * Builds a temporary name from the target's name, creates that file exclusively with a random
 * suffix, and then runs the mode, write, sync, close and rename steps against a directory
 * descriptor. The path form only opens the directory and hands over to the descriptor form.
 * IsWriteFileAtomicTemp recognises the names that CreateTemp makes, from the same stem and suffix
 * length.
 */
#include "write_file_atomic.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include "unique_fd.h"
#include "write_all.h"

namespace base {

namespace {

constexpr char kAlphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
constexpr size_t kRandomLength = 6;
constexpr int kNameTries = 16;

// The temporary file's name without its random part.
std::string TempStem(const std::string& name) {
  std::string stem = name;
  for (char& c : stem) {
    if (c == '.') c = '-';
  }
  return ".tmp-" + stem + "-";
}

bool IsNameCharacter(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// A new temporary file for name in dir_fd, created exclusively: its descriptor, with its name
// in temp.
UniqueFd CreateTemp(int dir_fd, const std::string& name, std::string& temp) {
  for (int i = 0; i < kNameTries; ++i) {
    unsigned char bytes[kRandomLength];
    if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) break;
    temp = TempStem(name);
    // Each random byte picks one of the 62 characters by remainder. For example, byte 200 gives
    // 200 % 62 = 14, which is 'E'.
    for (unsigned char b : bytes) temp += kAlphabet[b % (sizeof kAlphabet - 1)];
    UniqueFd fd(::openat(dir_fd, temp.c_str(),
                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    // Only a name clash leads to another try, up to 16 names. Any other open error, or a failed
    // getrandom, gives an invalid descriptor.
    if (fd.ok() || errno != EEXIST) return fd;
  }
  return UniqueFd();
}

}  // namespace

bool IsWriteFileAtomicTemp(const std::string& entry, const std::string& name) {
  const std::string stem = TempStem(name);
  // The tail must be exactly six alphanumeric characters after the stem, so another file that
  // merely starts with the stem is not taken for a temporary one.
  if (entry.size() != stem.size() + kRandomLength || entry.compare(0, stem.size(), stem) != 0) {
    return false;
  }
  for (size_t i = stem.size(); i < entry.size(); ++i) {
    if (!IsNameCharacter(entry[i])) return false;
  }
  return true;
}

int WriteFileAtomic(const std::string& path, const std::string& text, unsigned mode) {
  const size_t slash = path.rfind('/');
  // For example, "a/b.txt" gives the folder "a", "/b.txt" gives "/", and "b.txt" gives ".".
  const std::string dir = slash == std::string::npos ? "."
                          : slash == 0                ? "/"
                                                      : path.substr(0, slash);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir_fd.ok()) return -1;
  return WriteFileAtomicAt(dir_fd.get(), name, text, mode);
}

int WriteFileAtomicAt(int dir_fd, const std::string& name, const std::string& text,
                      unsigned mode) {
  std::string temp;
  UniqueFd fd = CreateTemp(dir_fd, name, temp);
  if (!fd.ok()) return -1;
  bool ok = ::fchmod(fd.get(), static_cast<mode_t>(mode)) == 0;
  ok = ok && WriteAll(fd.get(), text.data(), text.size());
  ok = ok && ::fsync(fd.get()) == 0;
  // errno is kept here because close and unlinkat below may overwrite it.
  int failed = ok ? 0 : errno;
  // A delayed write error shows in the close, so its result counts too.
  if (::close(fd.Release()) != 0 && ok) {
    ok = false;
    failed = errno;
  }
  if (ok && ::renameat(dir_fd, temp.c_str(), dir_fd, name.c_str()) != 0) {
    ok = false;
    failed = errno;
  }
  if (!ok) {
    ::unlinkat(dir_fd, temp.c_str(), 0);
    errno = failed;
    return -2;
  }
  return 0;
}

}  // namespace base
