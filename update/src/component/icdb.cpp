#include "component/icdb.h"

#include <cstdio>
#include <filesystem>
#include <string>

#include "c_ptr.h"
#include "component/error.h"
#include "component/stage.h"
#include "component/work_dir.h"
#include "icdb_file.h"
#include "icdb_scan.h"
#include "trust/json_reader.h"
#include "vlkc_log.h"

namespace update::component {

ComponentVersion ICDB::Version(const std::string& path) {
  return ReadMetadataVersion(&base::icdb::GetMetadata, path);
}

std::string ICDB::ZRVVersion(const std::string& path) {
  return GenerateZRVVersion(Version(path));
}

namespace {

// The received list through the program's one strict reader first: one JSON value and white
// space, nested at most 64 levels deep. What base::icdb would cut after the value or hold of a
// deeper nesting is refused here, with the reason. A file that does not open is left to the
// installer, which fails on it.
bool StrictList(const std::filesystem::path& staged, std::error_code& ec) {
  const base::FilePtr in(std::fopen(staged.c_str(), "rbe"));
  if (!in) return true;
  // Strings of the list need not be UTF-8, and of a repeated name the first counts.
  const std::string why = trust::CheckJsonFile(in.get(), {/*utf8=*/false, /*unique_names=*/false});
  if (why.empty()) return true;
  VLKC_LOG(VLKC_LOG_ERROR, "Refused SaaS application list: %s", why.c_str());
  ec = error::Code::bad_signature_file;
  return false;
}

}  // namespace

void ICDB::Install(std::error_code& ec) {
  ec.clear();
  const std::filesystem::path staged = StagedFile<ICDB>();
  if (!StrictList(staged, ec)) return;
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
