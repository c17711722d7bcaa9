// The SaaS application list, installed as "/opt/velkarin/icdb".
#pragma once

#include <filesystem>
#include <string>
#include <system_error>

#include "component/component_impl.h"
#include "feature/features.h"

namespace update::component {

class ICDB final : public ComponentImpl<ICDB> {
 public:
  static constexpr Identity kIdentity{"07002000VLIC00101", "SaaS Application List", "icdb",
                                      kFeatureComponent, feature::ZTNA::kName, 1};
  // Where base::icdb::Install puts the list.
  static constexpr char kInstalled[] = "/opt/velkarin/icdb";

  // Major and minor of the list's "metaInfo" ("" means the installed list); zeros when unreadable.
  static ComponentVersion Version(const std::string& path);
  static std::string ZRVVersion(const std::string& path);
  static std::filesystem::path WritesTo() { return FolderOf(kInstalled); }

  // A list that is not one JSON document, or is past the bounds of its parse (then with a log
  // line that says so), is component error 2 and leaves the installed list and the staged file
  // as they are.
  void Install(std::error_code& ec) override;
};

}  // namespace update::component
