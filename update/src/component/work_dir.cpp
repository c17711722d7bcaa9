#include "component/work_dir.h"

#include <system_error>

#include "vlkc_log.h"

namespace update::component {

std::filesystem::path WorkDirRoot() { return std::filesystem::path("/tmp/.velkarin") / "update"; }

void RemoveOrWarn(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) VLKC_LOG(VLKC_LOG_WARNING, "Failed to remove %s: %s", path.c_str(), ec.message().c_str());
}

}  // namespace update::component
