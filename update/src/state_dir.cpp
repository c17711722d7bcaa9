#include "state_dir.h"

#include <fcntl.h>
#include <stdio.h>

#include <filesystem>

#include "av_api.h"
#include "component/factory.h"
#include "component/install_file.h"
#include "component/vuln.h"
#include "component/work_dir.h"
#include "exchange/spool.h"
#include "exchange/trust_state.h"
#include "fleet/metrics.h"
#include "fleet/status_record.h"
#include "own_files.h"
#include "unique_fd.h"
#include "write_file_atomic.h"

namespace update::state_dir {

namespace {

namespace fs = std::filesystem;
using own_files::Kind;

// What ClaimFolder moved aside, said once the log is set up.
own_files::Moved& FolderMoved() {
  static own_files::Moved moved;
  return moved;
}

std::string NameOf(const char* path) { return fs::path(path).filename().string(); }

// The installed files that the installer's copies stand beside, with the copies' name prefix
// where it is not TempFile's own.
struct InstalledFile {
  const char* path;
  const char* prefix;
};

void RemoveInstallerCopies() {
  const InstalledFile files[] = {
      {av_get_engine_path(), ""},
      {av_get_main_sig_path(), ""},
      {av_get_ext_sig_path(), ""},
      {av_get_sandbox_sig_path(), ""},
      {component::VulnEngine::kInstalled, ""},
      {component::VulnEngine::kInstalled, component::VulnEngine::kVersionCopyPrefix},
      {component::VulnSignature::kInstalled, ""},
  };
  for (const InstalledFile& file : files) component::RemoveLeftoverCopies(file.path, file.prefix);
}

}  // namespace

bool ClaimFolder() {
  std::error_code ec;
  const fs::path folder(kFolder);
  FolderMoved() = own_files::MoveAside(folder.parent_path(), folder.filename(), Kind::kFolder, ec);
  if (ec) {
    fprintf(stderr, "Failed to move %s aside: %s\n", kFolder, ec.message().c_str());
    return false;
  }
  return true;
}

void Prepare(const std::string& metrics_dir) {
  if (!FolderMoved().to.empty()) own_files::SayMoved(FolderMoved());
  FolderMoved() = own_files::Moved();

  const std::string trust_name = NameOf(kTrustStatePath);
  const std::string record_name = NameOf(status::kRecordPath);
  std::error_code ec;
  own_files::ClaimOrSay(kFolder, trust_name, Kind::kFile, ec);
  own_files::ClaimOrSay(kFolder, record_name, Kind::kFile, ec);
  own_files::ClaimOrSay(kFolder, NameOf(component::kDiskWorkArea), Kind::kFolder, ec);
  // The work area in /tmp as well, before its sweep below, whichever area the run then takes:
  // what is not ours alone there is moved aside as on disk, not swept, refused and then used.
  const fs::path tmp_area(component::kTmpWorkArea);
  own_files::ClaimOrSay(tmp_area.parent_path(), tmp_area.filename(), Kind::kFolder, ec);

  const base::UniqueFd folder(::open(kFolder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (folder.ok()) {
    own_files::RemoveLeftovers(folder.get(), kFolder, [&](const std::string& name) {
      return IsTrustStateTemp(name, trust_name) || base::IsWriteFileAtomicTemp(name, record_name);
    });
  }
  if (!metrics_dir.empty()) metrics::RemoveLeftovers(metrics_dir);
  for (const char* area : {component::kTmpWorkArea, component::kDiskWorkArea}) {
    component::RemoveStagedLeftovers(area, &component::StagedFileThatStays);
    Spool::RemoveLeftOvers(area);
  }
  RemoveInstallerCopies();
}

}  // namespace update::state_dir
