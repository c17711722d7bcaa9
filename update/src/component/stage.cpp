#include "component/stage.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include "component/error.h"
#include "component/last_error.h"
#include "unique_fd.h"
#include "write_all.h"

namespace update::component {

void EmptyStageDir(const std::filesystem::path& dir, std::error_code& ec) {
  ec.clear();
  std::filesystem::remove_all(dir, ec);
  if (ec) return;
  std::filesystem::create_directories(dir, ec);
}

void StageFile(const std::filesystem::path& dir, const std::string& file_name,
               const std::string& data, std::error_code& ec) {
  ec.clear();
  // Only this program reads a staged file: no other user may read or change it before it is
  // checked and installed.
  const std::filesystem::path file = dir / file_name;
  base::UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd.ok()) {
    ec = LastError();
    return;
  }
  if (!base::WriteAll(fd.get(), data.data(), data.size())) {
    ec = LastError();
    fd.Reset();
    ::unlink(file.c_str());
    return;
  }
  // A delayed write error shows in the close, so its result counts.
  if (::close(fd.Release()) != 0) {
    ec = LastError();
    ::unlink(file.c_str());
  }
}

void StageData(const std::filesystem::path& dir, const std::string& file_name,
               const std::string& data, std::error_code& ec) {
  EmptyStageDir(dir, ec);
  if (ec) return;
  StageFile(dir, file_name, data, ec);
}

bool InstallStaged(const std::filesystem::path& staged, bool (*installer)(const char*),
                   std::error_code& ec) {
  ec.clear();
  if (installer(staged.c_str())) return true;
  ec = error::Code::bad_signature_file;
  return false;
}

}  // namespace update::component
