// The internet service database: the map "/opt/velkarin/isdb_map.dat" and the application list
// "/opt/velkarin/isdb_app.txt", each received gzip-compressed as its own object.
#pragma once

#include <filesystem>
#include <string>
#include <system_error>

#include "component/component_impl.h"
#include "isdb_file.h"

namespace update::component {

// What the twin classes of the two files differ in.
struct ISDBFile {
  Identity identity;
  bool (*read_metadata)(base::isdb::Metadata&, const std::string&);
  bool (*install)(const char*);
  const char* new_version;  // level 6, major and minor
  const char* installed;    // where `install` puts the inflated file
};

inline constexpr ISDBFile kISDBMapFile{
    {"07002000VVDB00407", "Internet Service Database", "isdb_map.dat", kFeatureComponent},
    &base::isdb::GetMapMetadata, &base::isdb::InstallMap, "New ISDB map version: %d.%d",
    "/opt/velkarin/isdb_map.dat"};

inline constexpr ISDBFile kISDBAppsFile{
    {"07002000VVDB00307", "Internet Service Database Apps", "isdb_app.txt", kFeatureComponent},
    &base::isdb::GetAppMetadata, &base::isdb::InstallApp, "New ISDB apps version: %d.%d",
    "/opt/velkarin/isdb_app.txt"};

template <const ISDBFile& F>
class ISDB final : public ComponentImpl<ISDB<F>> {
 public:
  static constexpr const Identity& kIdentity = F.identity;

  // Read from an installed (inflated) file only; zeros when unreadable.
  static ComponentVersion Version(const std::string& path);
  static std::string ZRVVersion(const std::string& path);
  static std::filesystem::path WritesTo() { return FolderOf(F.installed); }

  // Data that does not inflate whole is component error 2 and leaves the installed file and the
  // staged file as they are.
  void Install(std::error_code& ec) override;
};

// Instantiated once, in isdb.cpp.
extern template class ISDB<kISDBMapFile>;
extern template class ISDB<kISDBAppsFile>;

using ISDBMap = ISDB<kISDBMapFile>;
using ISDBApps = ISDB<kISDBAppsFile>;

}  // namespace update::component
