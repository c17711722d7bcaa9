#include "component/av.h"

#include <errno.h>
#include <time.h>

#include <filesystem>
#include <fstream>

#include "av_api.h"
#include "component/error.h"
#include "component/install_file.h"
#include "component/monitor_process.h"
#include "component/stage.h"
#include "component/version.h"
#include "component/work_dir.h"
#include "process_util.h"
#include "vlkc_log.h"

namespace update::component {

namespace {

namespace fs = std::filesystem;

constexpr int kStopPasses = 10;

// The engine library is loaded for one operation: from construction to destruction, on every
// path out of the operation.
class EngineSession {
 public:
  explicit EngineSession(const std::string& path) : result_(aveng_load_functions(path.c_str())) {}
  EngineSession(const EngineSession&) = delete;
  EngineSession& operator=(const EngineSession&) = delete;
  ~EngineSession() { aveng_unload_functions(); }
  bool loaded() const { return result_ == 0; }

 private:
  int result_;
};

// Version of the engine library at path; false when it does not load.
bool EngineVersion(const std::string& path, ComponentVersion& version) {
  version = ComponentVersion{};
  EngineSession engine(path);
  if (!engine.loaded()) return false;
  aveng_avGetEngineVersion(&version.major, &version.minor, &version.build);
  return true;
}

// The second number an engine reports: its build, or its minor when the build is 0.
uint32_t EngineSecond(const ComponentVersion& version) {
  return version.build != 0 ? version.build : version.minor;
}

// A signature file's version as the installed engine reads it; zeros when it cannot.
ComponentVersion SignatureVersion(const std::string& path, const char* installed) {
  ComponentVersion version;
  EngineSession engine(av_get_engine_path());
  if (engine.loaded()) {
    int major = 0;
    int minor = 0;
    av_get_mainsig_version_n(path.empty() ? installed : path.c_str(), &major, &minor);
    version.major = static_cast<uint32_t>(major);
    version.minor = static_cast<uint32_t>(minor);
  }
  return version;
}

// Processes running the monitor's executable.
std::vector<int> MonitorPids() { return base::GetAllPIDs(AVEngine::kMonitorPath); }

void SleepOneSecond() {
  timespec left{1, 0};
  while (nanosleep(&left, &left) == -1 && errno == EINTR) {
  }
}

// Asks every monitor process to end and waits for them, in a bounded number of passes. Each
// process is signalled through the descriptor taken when it was found, so one that has ended
// in the meantime is passed over, whoever has its ID now.
void StopAVProcesses() {
  for (int pass = 0; pass < kStopPasses; ++pass) {
    const std::vector<MonitorProcess> monitors = FindMonitorProcesses(AVEngine::kMonitorPath);
    if (monitors.empty()) return;
    for (const MonitorProcess& monitor : monitors) {
      VLKC_LOG(VLKC_LOG_INFO, "Stopping vmon instance with PID %d", monitor.pid());
      std::error_code ec;
      if (!monitor.Terminate(ec) && ec) {
        VLKC_LOG(VLKC_LOG_ERROR, "Failed to send SIGTERM to vmon PID %d", monitor.pid());
      }
    }
    SleepOneSecond();
  }
}

struct SignatureTexts {
  const char* new_version;          // level 6, major and minor
  const char* copy_failed;          // level 3, the error's message
  const char* patched_copy_failed;  // level 3, the error's message
};

constexpr SignatureTexts kMainSignatureTexts = {
    "New AV main signature version: %d.%d",
    "Failed to copy AV main signature to client directory: %s",
    "Failed to copy patched AV main signature to client directory: %s"};
constexpr SignatureTexts kExtSignatureTexts = {
    "New AV extended signature version: %d.%d",
    "Failed to copy AV extended signature to client directory: %s",
    "Failed to copy patched AV extended signature to client directory: %s"};

const SignatureTexts& TextsOf(const AVSignatureFile& sig) {
  return &sig == &kAVMainSignatureFile ? kMainSignatureTexts : kExtSignatureTexts;
}

// Logs the accepted file's version and puts it in place; the work directory goes either way.
void LogAndInstall(const fs::path& file, const fs::path& work_dir, const AVSignatureFile& sig,
                   const char* copy_failed, int major, int minor, std::error_code& ec) {
  VLKC_LOG(VLKC_LOG_INFO, TextsOf(sig).new_version, major, minor);
  InstallFile(file, sig.installed(), ec);
  if (ec) VLKC_LOG(VLKC_LOG_ERROR, copy_failed, ec.message().c_str());
  RemoveOrWarn(work_dir);
}

// The installed engine judges the staged signature; a file it accepts replaces the installed one.
void InstallSignature(const fs::path& staged, const AVSignatureFile& sig, std::error_code& ec) {
  ec.clear();
  EngineSession engine(av_get_engine_path());
  if (!engine.loaded()) {
    ec = error::Code::failed_to_load_engine;
    return;
  }
  if (aveng_verifySigFile(staged.c_str()) != 0) {
    ec = error::Code::bad_signature_file;
    return;
  }
  int major = 0;
  int minor = 0;
  if (av_get_mainsig_version_n(staged.c_str(), &major, &minor) != 0) {
    ec = error::Code::bad_signature_file;
    return;
  }
  LogAndInstall(staged, staged.parent_path(), sig, TextsOf(sig).copy_failed, major, minor, ec);
}

// Adds one numbered delta file to the object's work directory, emptying it on the first call.
void StageDelta(const fs::path& dir, std::string& work_directory,
                std::vector<std::string>& delta_files, const fs::path& received,
                std::error_code& ec) {
  ec.clear();
  if (work_directory.empty()) {
    EmptyStageDir(dir, ec);
    work_directory = dir.string();
    if (ec) return;
  }
  // A delta not staged whole (a copy across file systems cut short) is removed by StageFile and
  // not listed, so it never reaches the engine as if whole.
  const std::string name = std::to_string(delta_files.size());
  StageFile(work_directory, name, received, ec);
  if (ec) return;
  delta_files.push_back(name);
}

// Patches a copy of the installed signature in the work directory and installs the result.
void InstallDeltas(const fs::path& work_directory, const std::vector<std::string>& delta_files,
                   const AVSignatureFile& sig, std::error_code& ec) {
  ec.clear();
  const fs::path base = work_directory / sig.delta.file_name;
  fs::copy_file(sig.installed(), base, ec);
  if (ec) return;
  EngineSession engine(av_get_engine_path());
  if (!engine.loaded()) {
    ec = error::Code::failed_to_load_engine;
    return;
  }
  PatchSignature(base.string(), work_directory.string(), delta_files, ec);
  if (ec) return;
  int major = 0;
  int minor = 0;
  if (av_get_mainsig_version_n(base.c_str(), &major, &minor) != 0) {
    ec = error::Code::bad_signature_file;
    return;
  }
  LogAndInstall(base, work_directory, sig, TextsOf(sig).patched_copy_failed, major, minor, ec);
}

}  // namespace

// ---- engine ----

ComponentVersion AVEngine::Version(const std::string& path) {
  ComponentVersion version;
  EngineVersion(path.empty() ? av_get_engine_path() : path, version);
  return version;
}

std::string AVEngine::ZRVVersion(const std::string& path) {
  const ComponentVersion version = Version(path);
  return GenerateZRVVersion(version.major, EngineSecond(version));
}

std::string AVEngine::LockFile() { return (fs::path(kTmpWorkArea) / "vmon-lock").string(); }

void AVEngine::Install(std::error_code& ec) {
  ec.clear();
  const fs::path work_dir = WorkDir<AVEngine>();
  const fs::path staged = StagedFile<AVEngine>();

  // The copy beside the installed engine is what the rename puts in place, so that copy is what
  // must load. The work area is no place to load it from: a host may mount it noexec, where no
  // library loads at all.
  TempFile copy;
  copy.Write(staged, av_get_engine_path(), ec);
  if (ec) {
    VLKC_LOG(VLKC_LOG_ERROR, "Failed to copy AV engine to client directory: %s", ec.message().c_str());
    RemoveOrWarn(work_dir);
    return;
  }

  // An engine that cannot be loaded would stop scanning on this machine: refuse it before the
  // monitor is asked to stop, and keep the staged file for inspection.
  ComponentVersion version;
  if (!EngineVersion(copy.path().string(), version)) {
    ec = error::Code::failed_to_load_engine;
    return;
  }
  VLKC_LOG(VLKC_LOG_INFO, "New AV engine version: %d.%d", static_cast<int>(version.major),
           static_cast<int>(EngineSecond(version)));

  const std::string lock = LockFile();
  // The run's work area may be elsewhere, so the lock's folder need not be there yet.
  std::error_code made;
  fs::create_directories(fs::path(lock).parent_path(), made);
  if (made || !std::ofstream(lock, std::ios::trunc)) {
    VLKC_LOG(VLKC_LOG_WARNING,
             "Failed to create vmon lock file. Any vmon instances may be unstable after the update");
  }
  StopAVProcesses();
  if (!MonitorPids().empty()) {
    VLKC_LOG(VLKC_LOG_WARNING,
             "Failed to shutdown some vmon instances, it may be unstable after the update");
  }

  copy.Commit(ec);
  if (ec) VLKC_LOG(VLKC_LOG_ERROR, "Failed to copy AV engine to client directory: %s", ec.message().c_str());
  RemoveOrWarn(work_dir);
  RemoveOrWarn(lock);
}

// ---- full signatures ----

template <const AVSignatureFile& F>
ComponentVersion AVSignature<F>::Version(const std::string& path) {
  return SignatureVersion(path, F.installed());
}

template <const AVSignatureFile& F>
std::string AVSignature<F>::ZRVVersion(const std::string& path) {
  return GenerateZRVVersion(Version(path));
}

template <const AVSignatureFile& F>
void AVSignature<F>::Install(std::error_code& ec) {
  InstallSignature(StagedFile<AVSignature>(), F, ec);
}

template class AVSignature<kAVMainSignatureFile>;
template class AVSignature<kAVExtSignatureFile>;

// ---- deltas ----

void PatchSignature(const std::string& base, const std::string& delta_dir,
                    const std::vector<std::string>& delta_files, std::error_code& ec) {
  ec.clear();
  std::string list;
  for (const std::string& name : delta_files) {
    av_delta_file_info_t info{};
    const std::string path = (fs::path(delta_dir) / name).string();
    if (aveng_avGetDeltaFileInfo(path.c_str(), &info) < 0) {
      ec = error::Code::bad_signature_delta_file;
      return;
    }
    VLKC_LOG(VLKC_LOG_INFO, "Patch verified: %d.%d -> %d.%d", info.from_major, info.from_minor,
             info.to_major, info.to_minor);
    list += name;
    list += '\0';
  }
  list += '\0';
  aveng_avSigPatchSetOptions(3);
  if (aveng_avSigPatch(base.c_str(), delta_dir.c_str(), list.data()) < 0) {
    ec = error::Code::failed_to_apply_delta_patch;
    return;
  }
  if (aveng_verifySigFile(base.c_str()) != 0) ec = error::Code::bad_signature_file;
}

template <const AVSignatureFile& F>
void AVSignatureDelta<F>::AddData(const fs::path& received, std::error_code& ec) {
  StageDelta(WorkDir<AVSignatureDelta>(), work_directory, delta_files, received, ec);
}

template <const AVSignatureFile& F>
void AVSignatureDelta<F>::Install(std::error_code& ec) {
  // Without a staged delta there is no directory of this object's own to patch in.
  const fs::path dir = work_directory.empty() ? WorkDir<AVSignatureDelta>() : fs::path(work_directory);
  InstallDeltas(dir, delta_files, F, ec);
}

template class AVSignatureDelta<kAVMainSignatureFile>;
template class AVSignatureDelta<kAVExtSignatureFile>;

}  // namespace update::component
