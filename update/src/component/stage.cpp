#include "component/stage.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include "write_all.h"

namespace update::component {

namespace {

std::error_code LastError() { return std::error_code(errno, std::generic_category()); }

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
  if (!base::WriteAll(fd, data.data(), data.size())) {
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
