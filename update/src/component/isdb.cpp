/*
 * Defines the ISDB template's members, which read the version and install through the functions of
 * the ISDBFile the template is instantiated with. The two explicit instantiations at the end make
 * the map file and the apps file.
 */
#include "component/isdb.h"

#include "component/stage.h"
#include "component/work_dir.h"
#include "vlkc_log.h"

namespace update::component {

template <const ISDBFile& F>
ComponentVersion ISDB<F>::Version(const std::string& path) {
  return ReadMetadataVersion(F.read_metadata, path);
}

template <const ISDBFile& F>
std::string ISDB<F>::ZRVVersion(const std::string& path) {
  return GenerateZRVVersion(Version(path));
}

template <const ISDBFile& F>
void ISDB<F>::Install(std::error_code& ec) {
  // A failed install returns before the log line, and the work directory stays.
  if (!InstallStaged(StagedFile<ISDB>(), F.install, ec)) return;
  const ComponentVersion version = Version("");
  VLKC_LOG(VLKC_LOG_INFO, F.new_version, static_cast<int>(version.major),
           static_cast<int>(version.minor));
  RemoveOrWarn(WorkDir<ISDB>());
}

template class ISDB<kISDBMapFile>;
template class ISDB<kISDBAppsFile>;

}  // namespace update::component
