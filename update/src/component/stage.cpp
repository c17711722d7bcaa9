#include "component/stage.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

namespace update::component {

namespace {

std::error_code LastError() { return std::error_code(errno, std::generic_category()); }

// Writes all of data to fd, retrying short writes and interrupted calls.
bool WriteAll(int fd, const std::string& data) {
  const char* p = data.data();
  size_t left = data.size();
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

}  // namespace

void StageData(const std::filesystem::path& dir, const std::string& file_name,
               const std::string& data, std::error_code& ec) {
  ec.assign(0, std::system_category());
  std::filesystem::remove_all(dir, ec);
  if (ec) return;
  std::filesystem::create_directories(dir, ec);
  if (ec) return;

  const std::filesystem::path file = dir / file_name;
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    ec = LastError();
    return;
  }
  if (!WriteAll(fd, data)) {
    ec = LastError();
    ::close(fd);
    ::unlink(file.c_str());
    return;
  }
  if (::close(fd) != 0) {
    ec = LastError();
    ::unlink(file.c_str());
  }
}

}  // namespace update::component
