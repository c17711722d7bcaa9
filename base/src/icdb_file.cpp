/*
 * Reads, checks and installs the application list, each through the one-pass Scan. GetMetadata and
 * Verify parse the whole file. Install scans once, rewinds, and copies into a temporary file, cut
 * at the error offset when the parse stopped on an error. It then verifies that copy and renames
 * it over the installed path only if it passes.
 */
#include "icdb_file.h"

#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "c_ptr.h"
#include "db_temp_file.h"
#include "db_version.h"
#include "icdb_scan.h"

namespace base::icdb {

namespace {

constexpr char kInstalledPath[] = "/opt/velkarin/icdb";
constexpr char kTempPath[] = "/opt/velkarin/icdb-temp";
constexpr size_t kCopyBuffer = 64 * 1024;

// The first `limit` bytes of in, or all of them with no limit, appended to temp through one
// buffer; false on a read or write error.
bool CopyTo(FILE* in, uint64_t limit, DbTempFile& temp) {
  const std::unique_ptr<char[]> buffer(new char[kCopyBuffer]);
  uint64_t left = limit;
  // A limit of 0 means copy to the end. Install passes error_offset, which is 0 for a file that
  // parsed without error.
  while (limit == 0 || left > 0) {
    const size_t want = limit == 0 ? kCopyBuffer
                                   : static_cast<size_t>(std::min<uint64_t>(left, kCopyBuffer));
    const size_t n = fread(buffer.get(), 1, want, in);
    if (n > 0 && !temp.Write(buffer.get(), n)) return false;
    left -= std::min<uint64_t>(left, n);
    // A short read means the end or an error; ferror after the loop tells them apart.
    if (n < want) break;
  }
  return ferror(in) == 0;
}

}  // namespace

std::string Metadata::Version() const { return VersionText(major, minor); }

bool GetMetadata(Metadata& metadata, const std::string& path) {
  // The record is reset first, so every false return leaves it all zeros.
  metadata = Metadata();
  FilePtr in(fopen(path.empty() ? kInstalledPath : path.c_str(), "rbe"));
  if (!in) return false;
  const ScanResult scan = Scan(in.get(), true);
  if (!scan.read || !scan.one_document || !scan.has_meta_info) return false;
  metadata.major = scan.major;
  metadata.minor = scan.minor;
  metadata.release_date = scan.release_date;
  metadata.format = scan.format;
  return true;
}

bool Verify(const char* path) {
  FilePtr in(fopen(path, "rbe"));
  if (!in) return false;
  const ScanResult scan = Scan(in.get(), false);
  return scan.read && scan.one_document;
}

bool Install(const char* path) {
  FilePtr in(fopen(path, "rbe"));
  if (!in) return false;
  const ScanResult scan = Scan(in.get(), false);
  // A list past the parse's bounds is refused whole: a cut copy of it could never verify.
  if (!scan.read || !scan.within_bounds) return false;
  // Scan consumed the stream, so the copy needs to start again from byte 0.
  if (fseek(in.get(), 0, SEEK_SET) != 0) return false;

  DbTempFile temp(kTempPath, kInstalledPath);
  if (!temp.Open()) return false;
  if (!CopyTo(in.get(), scan.error_offset, temp)) {
    temp.Discard();
    return false;
  }
  if (!temp.Finish()) return false;
  // The cut copy must parse as one document on its own; otherwise the temporary file is removed
  // and the installed list stays as it was.
  if (!Verify(kTempPath)) {
    ::unlink(kTempPath);
    return false;
  }
  return temp.Rename();
}

bool PastBounds(const char* path) {
  FilePtr in(fopen(path, "rbe"));
  if (!in) return false;
  return !Scan(in.get(), false).within_bounds;
}

}  // namespace base::icdb
