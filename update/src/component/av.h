// The antivirus components: the engine library, the main and extended signature files, and the
// delta patches of both signatures. Every one of them reaches the engine through the antivirus
// engine adapter (av_api), loading the library for one operation and unloading it after.
#pragma once

#include <string>
#include <system_error>
#include <vector>

#include "component/component_impl.h"
#include "feature/features.h"

namespace update::component {

class AVEngine : public ComponentImpl<AVEngine> {
 public:
  static constexpr char kFirmware[] = "07002000";
  static constexpr char kName[] = "AV Engine";
  static constexpr char kType[] = "VVEN";
  static constexpr char kCategory[] = "041";
  static constexpr char kGroup[] = "00";
  using Feature = feature::AV;
  static constexpr int kRequestOrder = 1;
  static constexpr bool kFeatureComponent = true;
  static constexpr char kFileName[] = "libav.so";
  static constexpr char kMonitorPath[] = "/opt/velkarin/vmon";

  // Reads the version by loading the library at path (the installed one when path is empty).
  static ComponentVersion Version(const std::string& path);
  // Major and build, or major and minor when the build is 0.
  static std::string ZRVVersion(const std::string& path);
  static bool Enabled() { return true; }
  // "/tmp/.velkarin/update/vmon-lock": present while the monitor is stopped for the replacement.
  static std::string LockFile();

  void AddData(const std::string& data, std::error_code& ec) override;
  // Copies the staged engine beside the installed one and refuses it (error 1) when that copy does
  // not load, before the monitor is touched; otherwise stops the monitor and renames the copy over
  // the installed engine.
  void Install(std::error_code& ec) override;
};

class AVMainSignature : public ComponentImpl<AVMainSignature> {
 public:
  static constexpr char kFirmware[] = "07002000";
  static constexpr char kName[] = "AV Main Signature";
  static constexpr char kType[] = "VVDB";
  static constexpr char kCategory[] = "040";
  static constexpr char kGroup[] = "00";
  using Feature = feature::AV;
  static constexpr int kRequestOrder = 2;
  static constexpr bool kFeatureComponent = true;
  static constexpr char kFileName[] = "vir_high";

  static ComponentVersion Version(const std::string& path);
  static std::string ZRVVersion(const std::string& path);
  static bool Enabled() { return true; }

  void AddData(const std::string& data, std::error_code& ec) override;
  void Install(std::error_code& ec) override;
};

class AVExtSignature : public ComponentImpl<AVExtSignature> {
 public:
  static constexpr char kFirmware[] = "07002000";
  static constexpr char kName[] = "AV Extended Signature";
  static constexpr char kType[] = "VVDB";
  static constexpr char kCategory[] = "053";
  static constexpr char kGroup[] = "00";
  using Feature = feature::AV;
  static constexpr int kRequestOrder = 3;
  static constexpr bool kFeatureComponent = true;
  static constexpr char kFileName[] = "vir_ext";

  static ComponentVersion Version(const std::string& path);
  static std::string ZRVVersion(const std::string& path);
  static bool Enabled() { return true; }

  void AddData(const std::string& data, std::error_code& ec) override;
  void Install(std::error_code& ec) override;
};

// Patches a copy of the installed signature with every delta staged in one response, in one engine
// call; the engine must accept each delta and the result before the result replaces the installed
// signature. Errors: 1 engine not loaded, 2 result rejected or unreadable, 3 a delta rejected,
// 4 the patch failed.
void PatchSignature(const std::string& base, const std::string& delta_dir,
                    const std::vector<std::string>& delta_files, std::error_code& ec);

class AVMainSignatureDelta : public ComponentImpl<AVMainSignatureDelta> {
 public:
  static constexpr char kFirmware[] = "07002000";
  static constexpr char kName[] = "AV Main Signature Delta";
  static constexpr char kType[] = "VVDB";
  static constexpr char kCategory[] = "140";
  static constexpr char kGroup[] = "00";
  using Feature = feature::AV;
  static constexpr int kRequestOrder = 0;
  static constexpr bool kFeatureComponent = true;
  static constexpr char kFileName[] = "vir_high";

  static ComponentVersion Version(const std::string&) { return ComponentVersion{}; }
  static std::string ZRVVersion(const std::string&) { return std::string(); }
  static bool Enabled() { return true; }

  // Each call adds one numbered delta file; only the first call empties the work directory.
  void AddData(const std::string& data, std::error_code& ec) override;
  void Install(std::error_code& ec) override;

  std::string work_directory;
  std::vector<std::string> delta_files;
};

class AVExtSignatureDelta : public ComponentImpl<AVExtSignatureDelta> {
 public:
  static constexpr char kFirmware[] = "07002000";
  static constexpr char kName[] = "AV Extended Signature Delta";
  static constexpr char kType[] = "VVDB";
  static constexpr char kCategory[] = "153";
  static constexpr char kGroup[] = "00";
  using Feature = feature::AV;
  static constexpr int kRequestOrder = 0;
  static constexpr bool kFeatureComponent = true;
  static constexpr char kFileName[] = "vir_ext";

  static ComponentVersion Version(const std::string&) { return ComponentVersion{}; }
  static std::string ZRVVersion(const std::string&) { return std::string(); }
  static bool Enabled() { return true; }

  void AddData(const std::string& data, std::error_code& ec) override;
  void Install(std::error_code& ec) override;

  std::string work_directory;
  std::vector<std::string> delta_files;
};

}  // namespace update::component
