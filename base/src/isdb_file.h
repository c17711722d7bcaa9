// The internet service database: the map "/opt/velkarin/isdb_map.dat" and the application list
// "/opt/velkarin/isdb_app.txt". Version readers of the installed files and installers that
// inflate a staged gzip file into place. These functions neither log nor print.
#pragma once

#include <stdint.h>

#include <string>

namespace base::isdb {

// Bound on the inflated size of one database file: a compressed bomb fails the install instead
// of filling the disk.
constexpr uint64_t kMaxInflatedSize = 256ull * 1024 * 1024;

struct Metadata {
  int32_t major = 0;
  int32_t minor = 0;

  // "2.00014" for major 2 and minor 14.
  std::string Version() const;
};

// The map begins with two 5-byte decimal fields, major then minor; false when either is short.
bool GetMapMetadata(Metadata& metadata, const std::string& path);
// The application list's first line is "VERSION=major[.minor]"; false when its key is not
// exactly "VERSION".
bool GetAppMetadata(Metadata& metadata, const std::string& path);

// Inflate the staged file at path into place; true when the new file took the installed name.
bool InstallMap(const char* path);
bool InstallApp(const char* path);

// The installers' common step, with its own paths and bound: inflates staged (gzip data, or any
// other data as it is) into temp, then renames temp onto target. Empty input, a stream that
// ends early or is corrupt, more than max_size inflated bytes, or a failed write, fsync or close
// install nothing.
bool InstallGzip(const char* staged, const char* temp, const char* target, uint64_t max_size);

}  // namespace base::isdb
