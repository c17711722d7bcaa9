#include "component/isdb.h"

#include "component/error.h"
#include "component/stage.h"
#include "component/work_dir.h"
#include "isdb_file.h"
#include "vlkc_log.h"

namespace update::component {

namespace {

using MetadataReader = bool (*)(base::isdb::Metadata&, const std::string&);

ComponentVersion ReadVersion(MetadataReader reader, const std::string& path) {
  base::isdb::Metadata metadata;
  if (!reader(metadata, path)) return ComponentVersion{};
  return ComponentVersion{static_cast<uint32_t>(metadata.major),
                          static_cast<uint32_t>(metadata.minor), 0};
}

// Installs T's staged file with installer; on failure ec is component error 2 and everything
// stays as it was.
template <typename T>
bool InstallStaged(bool (*installer)(const char*), std::error_code& ec) {
  ec.clear();
  const std::string staged = (WorkDir<T>() / T::kFileName).string();
  if (installer(staged.c_str())) return true;
  ec = error::Code::bad_signature_file;
  return false;
}

}  // namespace

ComponentVersion ISDBMap::Version(const std::string& path) {
  return ReadVersion(&base::isdb::GetMapMetadata, path);
}

std::string ISDBMap::ZRVVersion(const std::string& path) {
  return GenerateZRVVersion(Version(path));
}

bool ISDBMap::Enabled() { return true; }

void ISDBMap::AddData(const std::string& data, std::error_code& ec) {
  Stage<ISDBMap>(kFileName, data, ec);
}

void ISDBMap::Install(std::error_code& ec) {
  if (!InstallStaged<ISDBMap>(&base::isdb::InstallMap, ec)) return;
  const ComponentVersion version = Version("");
  VLKC_LOG(VLKC_LOG_INFO, "New ISDB map version: %d.%d", static_cast<int>(version.major),
           static_cast<int>(version.minor));
  RemoveOrWarn(WorkDir<ISDBMap>());
}

ComponentVersion ISDBApps::Version(const std::string& path) {
  return ReadVersion(&base::isdb::GetAppMetadata, path);
}

std::string ISDBApps::ZRVVersion(const std::string& path) {
  return GenerateZRVVersion(Version(path));
}

bool ISDBApps::Enabled() { return true; }

void ISDBApps::AddData(const std::string& data, std::error_code& ec) {
  Stage<ISDBApps>(kFileName, data, ec);
}

void ISDBApps::Install(std::error_code& ec) {
  if (!InstallStaged<ISDBApps>(&base::isdb::InstallApp, ec)) return;
  const ComponentVersion version = Version("");
  VLKC_LOG(VLKC_LOG_INFO, "New ISDB apps version: %d.%d", static_cast<int>(version.major),
           static_cast<int>(version.minor));
  RemoveOrWarn(WorkDir<ISDBApps>());
}

}  // namespace update::component
