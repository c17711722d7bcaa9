// The SaaS application list "/opt/velkarin/icdb": its version record, the one-document check
// and the installer. These functions neither log nor print. Each reads the file in one pass in
// fixed memory (icdb_scan.h); a list past the bounds of that pass is neither one document nor
// installed.
#pragma once

#include <stdint.h>

#include <string>

namespace base::icdb {

struct Metadata {
  int32_t major = 0;
  int32_t minor = 0;
  std::string release_date;
  int32_t format = 0;

  // "3.00027" for major 3 and minor 27.
  std::string Version() const;
};

// Fills metadata from the "metaInfo" object of the list at path ("" means the installed list).
// False when the file cannot be read, is not one JSON document or has no "metaInfo" object; the
// record is then all zeros.
bool GetMetadata(Metadata& metadata, const std::string& path);

// True when the file at path is one JSON document.
bool Verify(const char* path);

// Installs the list at path as "/opt/velkarin/icdb": a document followed by other content is
// cut after the document; anything that is not then one JSON document installs nothing.
bool Install(const char* path);

// True when the file at path opens and a bound of the parse (icdb_scan.h) ended its parse: the
// reason Verify and Install refuse it, which they do not tell.
bool PastBounds(const char* path);

}  // namespace base::icdb
