// The SaaS application list, installed as "/opt/velkarin/icdb".
#pragma once

#include <string>
#include <system_error>

#include "component/component_impl.h"
#include "feature/features.h"

namespace update::component {

class ICDB : public ComponentImpl<ICDB> {
 public:
  static constexpr char kFirmware[] = "07002000";
  static constexpr char kName[] = "SaaS Application List";
  static constexpr char kType[] = "VLIC";
  static constexpr char kCategory[] = "001";
  static constexpr char kGroup[] = "01";
  using Feature = feature::ZTNA;
  static constexpr int kRequestOrder = 1;
  static constexpr bool kFeatureComponent = true;
  static constexpr char kFileName[] = "icdb";

  // Major and minor of the list's "metaInfo" ("" means the installed list); zeros when unreadable.
  static ComponentVersion Version(const std::string& path);
  static std::string ZRVVersion(const std::string& path);
  static bool Enabled();

  void AddData(const std::string& data, std::error_code& ec) override;
  // A list that is not one JSON document is component error 2 and leaves the installed list and
  // the staged file as they are.
  void Install(std::error_code& ec) override;
};

}  // namespace update::component
