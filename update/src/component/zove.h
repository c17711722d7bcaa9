// The distribution server's object list: stored as "zove.info" in the work area, never read.
#pragma once

#include <string>
#include <system_error>

#include "component/component_impl.h"

namespace update::component {

class ZOVE : public ComponentImpl<ZOVE> {
 public:
  static constexpr char kFirmware[] = "01000000";
  static constexpr char kName[] = "ZRV Object List";
  static constexpr char kType[] = "ZOVE";
  static constexpr char kCategory[] = "000";
  static constexpr char kGroup[] = "00";
  using Feature = void;
  static constexpr int kRequestOrder = 0;
  static constexpr bool kFeatureComponent = false;
  static constexpr char kFileName[] = "zove.info";

  static ComponentVersion Version(const std::string& path);
  static std::string ZRVVersion(const std::string& path);
  static bool Enabled();

  void AddData(const std::string& data, std::error_code& ec) override;
  // The stored list is left where it is: nothing installs it further.
  void Install(std::error_code& ec) override;
};

}  // namespace update::component
