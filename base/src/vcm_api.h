// Adapter of the suite's vulnerability engine library and utilities of its vulnerability scanner.
// Every operation opens and closes what it uses: no library, handle or file stays open between
// calls. Messages go to standard output or standard error, never to the log.
#pragma once

#include <rapidjson/document.h>

#include <cstdint>
#include <string>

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

 private:
  std::string output_dir;
};
