#include "write_file_atomic.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "unique_fd.h"
#include "write_all.h"

namespace base {

namespace {

// mkstemp pattern of the temporary file that stands for name while it is written.
std::string TempPattern(const std::string& name) {
  std::string stem = name;
  for (char& c : stem) {
    if (c == '.') c = '-';
  }
  return ".tmp-" + stem + "-XXXXXX";
}

}  // namespace

int WriteFileAtomic(const std::string& path, const std::string& text, unsigned mode) {
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string temp = dir + TempPattern(name);
  UniqueFd fd(::mkostemp(&temp[0], O_CLOEXEC));
  if (!fd.ok()) return -1;
  bool ok = ::fchmod(fd.get(), static_cast<mode_t>(mode)) == 0;
  ok = ok && WriteAll(fd.get(), text.data(), text.size());
  ok = ok && ::fsync(fd.get()) == 0;
  int failed = ok ? 0 : errno;
  // A delayed write error shows in the close, so its result counts too.
  if (::close(fd.Release()) != 0 && ok) {
    ok = false;
    failed = errno;
  }
  if (ok && ::rename(temp.c_str(), path.c_str()) != 0) {
    ok = false;
    failed = errno;
  }
  if (!ok) {
    ::unlink(temp.c_str());
    errno = failed;
    return -2;
  }
  return 0;
}

}  // namespace base
