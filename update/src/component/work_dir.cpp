#include "component/work_dir.h"

#include <system_error>

#include "vlkc_log.h"

namespace update::component {

std::filesystem::path WorkDirRoot() { return std::filesystem::path("/tmp/.velkarin") / "update"; }

void RemoveWorkDir(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  if (ec) {
    VLKC_LOG(VLKC_LOG_WARNING, "Failed to remove work directory %s: %s", dir.c_str(),
             ec.message().c_str());
  }
}

}  // namespace update::component
