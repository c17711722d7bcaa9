// The internet service database: the map "/opt/velkarin/isdb_map.dat" and the application list
// "/opt/velkarin/isdb_app.txt", each received gzip-compressed as its own object.
#pragma once

#include <string>
#include <system_error>

#include "component/component_impl.h"

namespace update::component {

class ISDBMap : public ComponentImpl<ISDBMap> {
 public:
  static constexpr char kFirmware[] = "07002000";
  static constexpr char kName[] = "Internet Service Database";
  static constexpr char kType[] = "VVDB";
  static constexpr char kCategory[] = "004";
  static constexpr char kGroup[] = "07";
  using Feature = void;
  static constexpr int kRequestOrder = 0;
  static constexpr bool kFeatureComponent = true;
  static constexpr char kFileName[] = "isdb_map.dat";

  // Read from an installed (inflated) map only; zeros when unreadable.
  static ComponentVersion Version(const std::string& path);
  static std::string ZRVVersion(const std::string& path);
  static bool Enabled();

  void AddData(const std::string& data, std::error_code& ec) override;
  // Data that does not inflate whole is component error 2 and leaves the installed map and the
  // staged file as they are.
  void Install(std::error_code& ec) override;
};

class ISDBApps : public ComponentImpl<ISDBApps> {
 public:
  static constexpr char kFirmware[] = "07002000";
  static constexpr char kName[] = "Internet Service Database Apps";
  static constexpr char kType[] = "VVDB";
  static constexpr char kCategory[] = "003";
  static constexpr char kGroup[] = "07";
  using Feature = void;
  static constexpr int kRequestOrder = 0;
  static constexpr bool kFeatureComponent = true;
  static constexpr char kFileName[] = "isdb_app.txt";

  static ComponentVersion Version(const std::string& path);
  static std::string ZRVVersion(const std::string& path);
  static bool Enabled();

  void AddData(const std::string& data, std::error_code& ec) override;
  void Install(std::error_code& ec) override;
};

}  // namespace update::component
