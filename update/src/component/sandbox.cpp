#include "component/sandbox.h"

#include "av_api.h"
#include "component/error.h"
#include "component/install_file.h"
#include "component/stage.h"
#include "vlkc_log.h"

namespace update::component {

namespace {

// Version of the file at path as the installed engine reads it; false when the engine loads but
// cannot read it. An engine that does not load reads nothing and refuses nothing.
bool ReadVersion(const char* path, int& major, int& minor) {
  const bool loaded = aveng_load_functions(av_get_engine_path()) == 0;
  const bool read = !loaded || av_get_mainsig_version_n(path, &major, &minor) == 0;
  aveng_unload_functions();
  return read;
}

}  // namespace

ComponentVersion SandboxSignature::Version(const std::string& path) {
  int major = 0;
  int minor = 0;
  ReadVersion(path.empty() ? av_get_sandbox_sig_path() : path.c_str(), major, minor);
  return ComponentVersion{static_cast<uint32_t>(major), static_cast<uint32_t>(minor), 0};
}

std::filesystem::path SandboxSignature::WritesTo() { return FolderOf(av_get_sandbox_sig_path()); }

void SandboxSignature::Install(std::error_code& ec) {
  ec.clear();
  const std::string staged = StagedFile<SandboxSignature>().string();
  int major = 0;
  int minor = 0;
  if (!ReadVersion(staged.c_str(), major, minor)) {
    ec = error::Code::bad_signature_file;
    return;
  }
  InstallFile(staged, av_get_sandbox_sig_path(), ec);
  if (ec) {
    VLKC_LOG(VLKC_LOG_ERROR, "Failed to copy sandbox signature to client directory: %s",
             ec.message().c_str());
  } else {
    VLKC_LOG(VLKC_LOG_INFO, "Installed sandbox signature version %u.%05u",
             static_cast<unsigned>(major), static_cast<unsigned>(minor));
  }
}

}  // namespace update::component
