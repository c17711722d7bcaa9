#include "component/icdb.h"

#include "component/stage.h"
#include "component/work_dir.h"
#include "icdb_file.h"
#include "vlkc_log.h"

namespace update::component {

ComponentVersion ICDB::Version(const std::string& path) {
  return ReadMetadataVersion(&base::icdb::GetMetadata, path);
}

std::string ICDB::ZRVVersion(const std::string& path) {
  return GenerateZRVVersion(Version(path));
}

void ICDB::Install(std::error_code& ec) {
  if (!InstallStaged(StagedFile<ICDB>(), &base::icdb::Install, ec)) return;
  const ComponentVersion version = Version("");
  VLKC_LOG(VLKC_LOG_INFO, "New ICDB version: %d.%d", static_cast<int>(version.major),
           static_cast<int>(version.minor));
  RemoveOrWarn(WorkDir<ICDB>());
}

}  // namespace update::component
