// Adapter of the suite's vulnerability engine library and utilities of its vulnerability scanner.
// Every operation opens and closes what it uses: no library, handle or file stays open between
// calls. Messages go to standard output or standard error, never to the log.
#pragma once

#include <rapidjson/document.h>

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "tvuln.h"
#include "tvuln_scan.h"

class VcmApi {
 public:
  enum SEVERITY_LEVEL { UNKNOWN = 0, INFO = 1, LOW = 2, MEDIUM = 3, HIGH = 4, CRITICAL = 5 };

  // output_dir: the scanner's output directory, holding one directory per scan.
  explicit VcmApi(std::string output_dir);
  virtual ~VcmApi();

  // First and fourth number of the library's version; the outputs are written only on success.
  void GetEngineVersion(std::string library_path, uint32_t* major, uint32_t* second) const;
  // Version of a signature file as the installed engine reads it: 1 success; -6 the engine or an
  // entry point is missing; -7 the engine refuses the file or cannot tell its version.
  int GetSignatureVersion(uint32_t* major, uint32_t* minor, const std::string& signature_path) const;

  // Both filters must pass, compared without regard to case; an empty filter passes everything.
  bool PassFilterBySeverityOrCategory(const char* first_value, const std::string& first_filter,
                                      const char* second_value,
                                      const std::string& second_filter) const;
  // Any word it does not know, the empty one included, reads as HIGH.
  static SEVERITY_LEVEL GetEnumSeverity(const std::string& severity);
  static const char* GetStringSeverity(SEVERITY_LEVEL level);

  // Process whose first command-line argument has the base name name; -1 when none.
  static int GetProcIdByName(std::string name);
  static bool IsVulnRunning();

  // Newest scan directory, as output_dir + "/" + name + "/"; "/" when there is none.
  std::string GetLastOutputDir() const;
  // The n-th newest scan directory (1 is the newest) in the same form; "/" when there is none.
  std::string GetOutputDirNScansAgo(uint64_t n) const;

  std::string GetProductNameFromJsonDoc(const rapidjson::Document& doc) const;
  std::string GetProductPathFromJsonDoc(const rapidjson::Document& doc) const;
  std::string GetIconFromJsonDoc(const rapidjson::Document& doc) const;

  // Scan-result files of the scan directories. These neither log nor print; a scan directory
  // argument ends with "/".

  // Whole "summary.json" of the newest scan, unparsed: 1; -3 no scan; -2 the file cannot be read.
  int GetLatestSummaryJSON(std::string& out) const;
  // "Start Time" of dir's summary; 0 when absent, -1 invalid JSON, -2 unreadable.
  int64_t GetScanTimeForDir(const std::string& dir) const;
  // A vulnerability's document without "Detection", compact; empty when there is none.
  std::string GetVulnerabilityDetails(const std::string& vid) const;
  std::string GetVulnerabilityDetailsNScansAgo(const std::string& vid, int n) const;
  // Replaces scan.vulns with dir's vulnerabilities: their number; -2 a file cannot be read, -1
  // a file is not JSON (records of earlier files stay).
  int GetAllVulnerabilitiesFromDir(const std::string& dir, _TVulnScan_& scan) const;
  // The newest scan: number of records; -3 no scan, -2/-1 summary unreadable/invalid.
  int GetAllVulnerabilities(_TVulnScan_& scan) const;
  // Appends the detected products of doc that have a string "Product"; products may be null.
  void GetDetectedProductsInfoFromJson(const rapidjson::Document& doc,
                                       std::vector<TVuln::Product>* products) const;
  // Adds doc's "VID" to ids when an "Installation" entry is manual; the last manual text when
  // want_text.
  std::string GetManualFromInstallationJSON(const rapidjson::Document& doc,
                                            std::set<std::string>& ids, bool& found,
                                            bool want_text) const;

  // Report by product of the n-th newest scan, on the caller's allocator; a null document when
  // there is no such scan. Filters compare without case; empty passes everything.
  rapidjson::Document GetAllVulnerabilitiesByProduct(int n,
                                                     rapidjson::MemoryPoolAllocator<>& allocator,
                                                     const std::string& category_filter,
                                                     const std::string& severity_filter) const;
  // {"Scans":[...]} of the scans 1 to n - 1, newest first.
  std::string GetAllVulnerabilitiesLastNScans(int n, const std::string& category_filter,
                                              const std::string& severity_filter) const;
  // Merges the per-product form of "patched.json" into entries.
  void ProcessPatchedProductsJSON(
      const rapidjson::Document& patched, rapidjson::MemoryPoolAllocator<>& allocator,
      std::map<std::string, std::unique_ptr<rapidjson::Document>>& entries) const;

  // Appends the operating-system package vid of dir to the install file at install_path.
  bool OutputToInstallJson(const std::string& dir, const std::string& install_path,
                           int64_t vid) const;
  // Install selections of the newest scan: the install file's path, or empty without a scan.
  std::string CreateInstallSelectedJSONFile(const std::set<int64_t>& vids) const;
  std::string CreateInstallAllJSONFile() const;
  std::string CreateInstallAtOrAboveJSONFile(SEVERITY_LEVEL level) const;
  // Products selected per ID in the install file at location (a file ending in "install.json"
  // or a scan directory); true also when there is no such file.
  bool GetVidsToPatch(const std::string& location, std::map<int, std::set<std::string>>* vids) const;
  // IDs patched in the newest scan's "patched.json"; true also when there is no such file.
  bool GetPatchedVids(std::set<int>* vids) const;
  // Whether every selected product was patched; otherwise *message names up to three of them.
  bool IsPatchSuccessful(const std::string& location, std::string* message) const;

  // Writes dir's "summary.json" from its vulnerability files and the given times and versions.
  bool CreateSummaryJSON(const std::string& dir, int64_t start_time, int64_t last_scan,
                         const std::string& sig_version, const std::string& eng_version) const;

 private:
  std::string output_dir;
};
