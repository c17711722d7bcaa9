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

}  // namespace

ComponentVersion VulnEngine::Version(const std::string& path) {
  ComponentVersion version;
  VcmApi api(kScanOutputDir);
  // The library is loaded from a copy beside the installed one, never from its own path. The copy
  // gets a fresh random name, created exclusively, so a leftover never blocks a later reading.
  TempFile copy;
  std::error_code ec;
  copy.Write(path.empty() ? std::string(kInstalled) : path, kInstalled, ec, "libvcm.so.");
  if (ec) return version;
  api.GetEngineVersion(copy.path().string(), &version.major, &version.build);
  return version;
}

std::string VulnEngine::ZRVVersion(const std::string& path) {
  return GenerateZRVVersion(Version(path), &ComponentVersion::build);
}

void VulnEngine::AddData(const std::string& data, std::error_code& ec) {
  Stage<VulnEngine>(kFileName, data, ec);
}

void VulnEngine::Install(std::error_code& ec) {
  ec.clear();
  const fs::path work_dir = WorkDir<VulnEngine>();
  const fs::path staged = work_dir / kFileName;
  const ComponentVersion version = Version(staged.string());
  if (version.major == 0 && version.build == 0) {
    ec = error::Code::failed_to_load_engine;
    return;
  }
  VLKC_LOG(VLKC_LOG_INFO, "New vuln engine version: %d.%d", static_cast<int>(version.major),
           static_cast<int>(version.build));
  // The work area is often on another file system than the installation: copy into place through
  // a temporary file there instead of renaming across.
  InstallFile(staged, kInstalled, ec);
  if (ec) {
    VLKC_LOG(VLKC_LOG_ERROR, "Failed to move VCM engine to client directory: %s", ec.message().c_str());
  }
  RemoveOrWarn(work_dir);
}

ComponentVersion VulnSignature::Version(const std::string& path) {
  ComponentVersion version;
  VcmApi api(kScanOutputDir);
  api.GetSignatureVersion(&version.major, &version.build, path.empty() ? kInstalled : path);
  return version;
}

std::string VulnSignature::ZRVVersion(const std::string& path) {
  return GenerateZRVVersion(Version(path), &ComponentVersion::build);
}

void VulnSignature::AddData(const std::string& data, std::error_code& ec) {
  Stage<VulnSignature>(kFileName, data, ec);
}

void VulnSignature::Install(std::error_code& ec) {
  ec.clear();
  const fs::path work_dir = WorkDir<VulnSignature>();
  const fs::path staged = work_dir / kFileName;
  VcmApi api(kScanOutputDir);
  uint32_t major = 0;
  uint32_t minor = 0;
  if (api.GetSignatureVersion(&major, &minor, staged.string()) < 0) {
    ec = error::Code::bad_signature_file;
    return;
  }
  VLKC_LOG(VLKC_LOG_INFO, "New vuln signature version: %d.%d", static_cast<int>(major),
           static_cast<int>(minor));
  InstallFile(staged, kInstalled, ec);
  if (ec) {
    VLKC_LOG(VLKC_LOG_ERROR, "Failed to copy VCM signature to client directory: %s",
             ec.message().c_str());
  }
  RemoveOrWarn(work_dir);
}

}  // namespace update::component
