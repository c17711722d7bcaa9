#include "component/vuln.h"

#include <filesystem>

#include "component/error.h"
#include "component/install_file.h"
#include "component/stage.h"
#include "component/version.h"
#include "component/work_dir.h"
#include "vcm_api.h"
#include "vlkc_log.h"

namespace update::component {

namespace {

namespace fs = std::filesystem;

constexpr char kScanOutputDir[] = "/var/log/velkarin/vcm_log";
constexpr const char* kEngineInstalled = VulnEngine::kInstalled;
constexpr const char* kSignatureInstalled = VulnSignature::kInstalled;

// The work area is often on another file system than the installation: an accepted file is copied
// into place through a temporary file there instead of renamed across. Its work directory goes
// either way.
void InstallAccepted(const fs::path& staged, const char* installed, const char* copy_failed,
                     std::error_code& ec) {
  InstallFile(staged, installed, ec);
  if (ec) VLKC_LOG(VLKC_LOG_ERROR, copy_failed, ec.message().c_str());
  RemoveOrWarn(staged.parent_path());
}

}  // namespace

ComponentVersion VulnEngine::Version(const std::string& path) {
  ComponentVersion version;
  VcmApi api(kScanOutputDir);
  // The library is loaded from a copy beside the installed one, never from its own path. The copy
  // gets a fresh random name, created exclusively, so a leftover never blocks a later reading.
  TempFile copy;
  std::error_code ec;
  copy.Write(path.empty() ? std::string(kEngineInstalled) : path, kEngineInstalled, ec,
             VulnEngine::kVersionCopyPrefix);
  if (ec) return version;
  api.GetEngineVersion(copy.path().string(), &version.major, &version.build);
  return version;
}

std::string VulnEngine::ZRVVersion(const std::string& path) {
  return GenerateZRVVersion(Version(path), &ComponentVersion::build);
}

void VulnEngine::Install(std::error_code& ec) {
  ec.clear();
  const fs::path staged = StagedFile<VulnEngine>();
  const ComponentVersion version = Version(staged.string());
  if (version.major == 0 && version.build == 0) {
    ec = error::Code::failed_to_load_engine;
    return;
  }
  VLKC_LOG(VLKC_LOG_INFO, "New vuln engine version: %d.%d", static_cast<int>(version.major),
           static_cast<int>(version.build));
  InstallAccepted(staged, kEngineInstalled, "Failed to move VCM engine to client directory: %s",
                  ec);
}

ComponentVersion VulnSignature::Version(const std::string& path) {
  ComponentVersion version;
  VcmApi api(kScanOutputDir);
  api.GetSignatureVersion(&version.major, &version.build,
                          path.empty() ? kSignatureInstalled : path);
  return version;
}

std::string VulnSignature::ZRVVersion(const std::string& path) {
  return GenerateZRVVersion(Version(path), &ComponentVersion::build);
}

void VulnSignature::Install(std::error_code& ec) {
  ec.clear();
  const fs::path staged = StagedFile<VulnSignature>();
  VcmApi api(kScanOutputDir);
  uint32_t major = 0;
  uint32_t minor = 0;
  if (api.GetSignatureVersion(&major, &minor, staged.string()) < 0) {
    ec = error::Code::bad_signature_file;
    return;
  }
  VLKC_LOG(VLKC_LOG_INFO, "New vuln signature version: %d.%d", static_cast<int>(major),
           static_cast<int>(minor));
  InstallAccepted(staged, kSignatureInstalled,
                  "Failed to copy VCM signature to client directory: %s", ec);
}

}  // namespace update::component
