#include "component/icdb.h"

#include "component/error.h"
#include "component/stage.h"
#include "component/work_dir.h"
#include "icdb_file.h"
#include "vlkc_log.h"

namespace update::component {

ComponentVersion ICDB::Version(const std::string& path) {
  base::icdb::Metadata metadata;
  if (!base::icdb::GetMetadata(metadata, path)) return ComponentVersion{};
  return ComponentVersion{static_cast<uint32_t>(metadata.major),
                          static_cast<uint32_t>(metadata.minor), 0};
}

std::string ICDB::ZRVVersion(const std::string& path) {
  return GenerateZRVVersion(Version(path));
}

bool ICDB::Enabled() { return true; }

void ICDB::AddData(const std::string& data, std::error_code& ec) {
  Stage<ICDB>(kFileName, data, ec);
}

void ICDB::Install(std::error_code& ec) {
  ec.clear();
  const std::string staged = (WorkDir<ICDB>() / kFileName).string();
  if (!base::icdb::Install(staged.c_str())) {
    ec = error::Code::bad_signature_file;
    return;
  }
  const ComponentVersion version = Version("");
  VLKC_LOG(VLKC_LOG_INFO, "New ICDB version: %d.%d", static_cast<int>(version.major),
           static_cast<int>(version.minor));
  RemoveOrWarn(WorkDir<ICDB>());
}

}  // namespace update::component
