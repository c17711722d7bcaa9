// One scan of the vulnerability scanner as the scan-result readers return it.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "tvuln.h"

struct _TVulnScan_ {
  // The scan's vulnerabilities by ID; the record read first stays when an ID repeats.
  std::map<int64_t, TVuln> vulns;
  std::string eng_version;  // "Eng Version" of the summary
  std::string sig_version;  // "Sig Version" of the summary
  int64_t start_time = 0;   // "Start Time" of the summary
  int64_t last_scan = 0;    // "LastScan" of the summary
};
