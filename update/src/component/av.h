// The antivirus components: the engine library, the main and extended signature files, and the
// delta patches of both signatures. Every one of them reaches the engine through the antivirus
// engine adapter (av_api), loading the library for one operation and unloading it after.
#pragma once

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "av_api.h"
#include "component/component_impl.h"
#include "feature/features.h"

namespace update::component {

class AVEngine final : public ComponentImpl<AVEngine> {
 public:
  static constexpr Identity kIdentity{"07002000VVEN04100", "AV Engine", "libav.so",
                                      kFeatureComponent, feature::AV::kName, 1};
  static constexpr char kMonitorPath[] = "/opt/velkarin/vmon";

  // Reads the version by loading the library at path (the installed one when path is empty).
  static ComponentVersion Version(const std::string& path);
  // Major and build, or major and minor when the build is 0.
  static std::string ZRVVersion(const std::string& path);
  // "/tmp/.velkarin/update/vmon-lock", wherever the run's work area is: present while the monitor
  // is stopped for the replacement.
  static std::string LockFile();
  // The copy that is renamed over the installed engine is written beside it.
  static std::filesystem::path WritesTo() { return FolderOf(av_get_engine_path()); }

  // Copies the staged engine beside the installed one and refuses it (error 1) when that copy does
  // not load, before the monitor is touched; otherwise stops the monitor and renames the copy over
  // the installed engine.
  void Install(std::error_code& ec) override;
};

// What the twin classes of one signature file, the main or the extended one, differ in; av.cpp
// keeps the log texts of each beside the code that writes them.
struct AVSignatureFile {
  Identity full;
  Identity delta;
  const char* (*installed)();
};

inline constexpr AVSignatureFile kAVMainSignatureFile{
    {"07002000VVDB04000", "AV Main Signature", "vir_high", kFeatureComponent, feature::AV::kName,
     2},
    {"07002000VVDB14000", "AV Main Signature Delta", "vir_high", kFeatureComponent,
     feature::AV::kName},
    &av_get_main_sig_path};

inline constexpr AVSignatureFile kAVExtSignatureFile{
    {"07002000VVDB05300", "AV Extended Signature", "vir_ext", kFeatureComponent, feature::AV::kName,
     3},
    {"07002000VVDB15300", "AV Extended Signature Delta", "vir_ext", kFeatureComponent,
     feature::AV::kName},
    &av_get_ext_sig_path};

// A whole signature file, installed when the installed engine accepts it.
template <const AVSignatureFile& F>
class AVSignature final : public ComponentImpl<AVSignature<F>> {
 public:
  static constexpr const Identity& kIdentity = F.full;

  // Major and minor of the file at path as the installed engine reads it; zeros when it cannot.
  static ComponentVersion Version(const std::string& path);
  static std::string ZRVVersion(const std::string& path);
  static std::filesystem::path WritesTo() { return FolderOf(F.installed()); }

  void Install(std::error_code& ec) override;
};

// Patches a copy of the installed signature with every delta staged in one response, in one engine
// call; the engine must accept each delta and the result before the result replaces the installed
// signature. Errors: 1 engine not loaded, 2 result rejected or unreadable, 3 a delta rejected,
// 4 the patch failed.
void PatchSignature(const std::string& base, const std::string& delta_dir,
                    const std::vector<std::string>& delta_files, std::error_code& ec);

// The delta patches of a signature file; they report no version.
template <const AVSignatureFile& F>
class AVSignatureDelta final : public ComponentImpl<AVSignatureDelta<F>> {
 public:
  static constexpr const Identity& kIdentity = F.delta;
  // The patched signature replaces the installed one.
  static std::filesystem::path WritesTo() { return FolderOf(F.installed()); }

  // Each call adds one numbered delta file; only the first call empties the work directory.
  void AddData(const std::filesystem::path& received, std::error_code& ec) override;
  void Install(std::error_code& ec) override;

  std::string work_directory;
  std::vector<std::string> delta_files;
};

// Instantiated once, in av.cpp.
extern template class AVSignature<kAVMainSignatureFile>;
extern template class AVSignature<kAVExtSignatureFile>;
extern template class AVSignatureDelta<kAVMainSignatureFile>;
extern template class AVSignatureDelta<kAVExtSignatureFile>;

using AVMainSignature = AVSignature<kAVMainSignatureFile>;
using AVExtSignature = AVSignature<kAVExtSignatureFile>;
using AVMainSignatureDelta = AVSignatureDelta<kAVMainSignatureFile>;
using AVExtSignatureDelta = AVSignatureDelta<kAVExtSignatureFile>;

}  // namespace update::component
