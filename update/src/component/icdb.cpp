#include "component/icdb.h"

#include <filesystem>

#include "component/stage.h"
#include "component/work_dir.h"
#include "icdb_file.h"
#include "icdb_scan.h"
#include "vlkc_log.h"

namespace update::component {

ComponentVersion ICDB::Version(const std::string& path) {
  return ReadMetadataVersion(&base::icdb::GetMetadata, path);
}

std::string ICDB::ZRVVersion(const std::string& path) {
  return GenerateZRVVersion(Version(path));
}

void ICDB::Install(std::error_code& ec) {
  const std::filesystem::path staged = StagedFile<ICDB>();
  if (!InstallStaged(staged, &base::icdb::Install, ec)) {
    // The failure itself is logged by the caller, with the error code, which cannot tell a
    // list past the bounds from a broken one.
    if (base::icdb::PastBounds(staged.c_str())) {
      VLKC_LOG(VLKC_LOG_ERROR,
               "Refused SaaS application list: a string longer than %u bytes or more than %u "
               "levels of nesting",
               static_cast<unsigned>(base::icdb::kMaxStringSize),
               static_cast<unsigned>(base::icdb::kMaxDepth));
    }
    return;
  }
  const ComponentVersion version = Version("");
  VLKC_LOG(VLKC_LOG_INFO, "New ICDB version: %d.%d", static_cast<int>(version.major),
           static_cast<int>(version.minor));
  RemoveOrWarn(WorkDir<ICDB>());
}

}  // namespace update::component
