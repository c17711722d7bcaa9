// A vulnerability of a scan result, and the helpers the vulnerability engine adapter and its
// scan-result readers build on. None of it writes to the log.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

class TVuln {
 public:
  struct Product {
    Product() = default;
    Product(const Product&) = default;
    Product& operator=(const Product&) = default;
    ~Product() = default;

    std::string name;     // "Product"
    std::string version;  // "Detected Version"
    std::string path;     // "Product Path"
    std::string icon;     // "Icon"
  };

  TVuln() = default;
  TVuln(const TVuln&) = default;
  TVuln& operator=(const TVuln&) = default;
  ~TVuln() = default;

  int64_t vid = 0;
  std::set<std::string> cves;
  // Cleared when an installation step of the vulnerability must be done by hand.
  bool auto_patchable = true;
  // Carried with the record; nothing in this program fills it.
  std::set<std::string> aux_ids;
  std::string title;
  std::string severity;
  std::string category;
  // Carried with the record; nothing in this program fills it.
  std::string aux_text;
  std::vector<Product> products;
};

// Standard output of command run through the shell; "ERROR" when it cannot be started.
std::string ExecCmd(const char* command);

// Whether dir holds an entry named exactly "summary.json".
bool HasSummaryJson(std::string dir);

// Whether pattern (PCRE, no options) matches anywhere in subject; false for null texts and
// patterns that do not compile.
bool PcreMatch(const char* pattern, const char* subject);

// The entry of dir named by the latest local time "YYYY-MM-DD HH-MM-SS" before limit (seconds since
// the epoch), as a bare name in *result. *result is not cleared first: true when it is not empty.
bool GetDirBeforeTimestamp(int64_t limit, std::string dir, std::string* result);

// Adds to *names the name, without its last extension, of each entry of dir whose name contains
// ".json", except "summary.json", "install.json", "patched.json" and hidden names (those starting
// with "."). Always 0.
int GetJsonFileList(std::string dir, std::set<std::string>* names);

// True when every character is a decimal digit; true for the empty text.
bool is_digits(const std::string& text);
