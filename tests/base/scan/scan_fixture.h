// Fixture scan directories for the scan-result tests. Documents are written as literal JSON text,
// not through the code under test.
#pragma once

#include <string>

#include "support/files.h"
#include "vcm_api.h"

namespace scan_test {

extern const char kRoot[];  // "/var/log/velkarin/vcm_log"
// The adapter over kRoot, and the name of a scan directory as the scanner names them.
extern const VcmApi kApi;
extern const char kScan[];  // "2024-03-04 09-30-00"

// Empties the output directory.
void Fresh();
// Makes the scan directory kRoot/name holding summary (a directory "summary.json" when summary
// is null) and returns its path ending in "/".
std::string MakeScan(const std::string& name, const char* summary = "{}");
void WriteFile(const std::string& path, const std::string& data);
using test_support::ReadFile;
bool Exists(const std::string& path);
// Names in dir that start with ".", such as left-over temporary files.
int HiddenEntries(const std::string& dir);
// Mode bits of path.
unsigned ModeOf(const std::string& path);

// A vulnerability document: VID, References with Severity/Category/Title, one detected product
// when product is not empty, and extra members (JSON text without braces, leading comma added).
std::string Vuln(long vid, const std::string& severity, const std::string& category,
                 const std::string& title = "T", const std::string& product = "",
                 const std::string& extra = "");

}  // namespace scan_test
