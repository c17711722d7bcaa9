/*
 * Reads the versions of the installed map and application list, and installs new copies of them.
 * Each reader resets its Metadata first, so a false return leaves major and minor at zero. Both
 * installers go through InstallGzip. It inflates a staged file into a temporary path, capped at
 * kMaxInflatedSize bytes, and renames it over the installed file only after the whole stream has
 * been read and closed cleanly.
 */
#include "isdb_file.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <zlib.h>

#include <fstream>
#include <memory>

#include "c_ptr.h"
#include "db_temp_file.h"
#include "db_version.h"

namespace base::isdb {

namespace {

constexpr char kMapPath[] = "/opt/velkarin/isdb_map.dat";
constexpr char kMapTempPath[] = "/opt/velkarin/isdb_map_temp";
constexpr char kAppPath[] = "/opt/velkarin/isdb_app.txt";
constexpr char kAppTempPath[] = "/opt/velkarin/isdb_app_temp";

// The version line is short; a first line longer than this is read only this far.
constexpr std::streamsize kMaxVersionLine = 4096;
constexpr unsigned kChunk = 4096;

using GzFilePtr = CPtr<gzFile_s, gzclose>;

}  // namespace

std::string Metadata::Version() const { return VersionText(major, minor); }

bool GetMapMetadata(Metadata& metadata, const std::string& path) {
  metadata = Metadata();
  std::ifstream in(path.empty() ? kMapPath : path.c_str(), std::ios::binary);
  if (!in) return false;
  // Six bytes with field[5] left zero, so each 5-byte read is a terminated string; the second read
  // overwrites the first field entirely.
  char field[6] = {};
  if (!in.read(field, 5)) return false;
  metadata.major = ReadVersionNumber(field);
  if (!in.read(field, 5)) return false;
  metadata.minor = ReadVersionNumber(field);
  return true;
}

bool GetAppMetadata(Metadata& metadata, const std::string& path) {
  metadata = Metadata();
  std::ifstream in(path.empty() ? kAppPath : path.c_str(), std::ios::binary);
  if (!in) return false;
  // Reads at most kMaxVersionLine bytes, trims to what arrived (gcount), then cuts at the first
  // newline; with no newline in that span the whole read is kept.
  std::string line(static_cast<size_t>(kMaxVersionLine), '\0');
  in.read(&line[0], kMaxVersionLine);
  line.resize(static_cast<size_t>(in.gcount()));
  const size_t lf = line.find('\n');
  if (lf != std::string::npos) line.resize(lf);

  const size_t eq = line.find('=');
  // The key before the first '=' must be exactly VERSION: "VERSIONS=1" and "VER=1" both fail.
  if (eq == std::string::npos || line.compare(0, eq, "VERSION") != 0) return false;
  const std::string value = line.substr(eq + 1);
  metadata.major = ReadVersionNumber(value.c_str());
  const size_t dot = value.find('.');
  // For "VERSION=3.7" the value is "3.7": major is read from "3.7" and minor from "7"; without a
  // dot minor stays zero.
  if (dot != std::string::npos) metadata.minor = ReadVersionNumber(value.c_str() + dot + 1);
  return true;
}

bool InstallGzip(const char* staged, const char* temp_path, const char* target,
                 uint64_t max_size) {
  DbTempFile temp(temp_path, target);
  if (!temp.Open()) return false;

  // A zero-byte object would otherwise replace the database with an empty file.
  struct stat st {};
  if (stat(staged, &st) != 0 || st.st_size == 0) return false;
  GzFilePtr in(gzopen(staged, "rb"));
  if (!in) return false;

  char buffer[kChunk];
  uint64_t total = 0;
  for (;;) {
    const int n = gzread(in.get(), buffer, kChunk);
    if (n < 0) break;
    if (n == 0) break;
    total += static_cast<unsigned>(n);
    // Checked before the write, so at most max_size bytes ever reach the temporary file; the chunk
    // that crosses the bound is dropped whole.
    if (total > max_size) {
      temp.Discard();
      return false;
    }
    if (!temp.Write(buffer, static_cast<unsigned>(n))) {
      temp.Discard();
      return false;
    }
  }
  const bool at_end = gzeof(in.get()) != 0;
  // The close tells whether the stream ended early (before its trailer): zlib reports that as
  // the end of the input too.
  const bool whole = gzclose(in.release()) == Z_OK;
  if (!at_end || !whole) return false;
  return temp.Commit();
}

bool InstallMap(const char* path) {
  return InstallGzip(path, kMapTempPath, kMapPath, kMaxInflatedSize);
}

bool InstallApp(const char* path) {
  return InstallGzip(path, kAppTempPath, kAppPath, kMaxInflatedSize);
}

}  // namespace base::isdb
