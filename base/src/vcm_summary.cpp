// Writer of a scan directory's "summary.json".
#include <array>
#include <cstdio>
#include <map>
#include <set>

#include "vcm_api.h"
#include "vcm_scan_file.h"
#include "write_file_atomic.h"

namespace {

// The order fixes the severity index used everywhere: 0 is Critical and 3 is Low. Tally's arrays
// are indexed by it, and the JSON lists severities in this order.
constexpr const char* kSeverities[] = {"Critical", "High", "Medium", "Low"};
constexpr unsigned kSummaryFileMode = 0644;

// Index of severity in kSeverities, or -1 for any other word (compared with case).
int SeverityIndex(const std::string& severity) {
  // The bound 4 is the length of kSeverities. For example, "High" gives 1, while "high" gives -1.
  for (int i = 0; i < 4; ++i) {
    if (severity == kSeverities[i]) return i;
  }
  return -1;
}

// Copies the text into the document's allocator so the JSON value outlives the string; passing the
// length keeps embedded zero bytes.
rapidjson::Value Text(const std::string& text, rapidjson::Document::AllocatorType& allocator) {
  return rapidjson::Value(text.c_str(), static_cast<rapidjson::SizeType>(text.size()), allocator);
}

// What the summary counts, in one pass over the scan's vulnerabilities.
struct Tally {
  // Holds every category seen, including those whose vulnerabilities have a severity outside the
  // four; it is sorted and free of duplicates.
  std::set<std::string> categories;
  // Distinct IDs per severity index; the "Summary" counts are these sets' sizes.
  std::set<int64_t> ids[4];
  // Counts unpatchable vulnerabilities per severity. unpatchable_total also counts unrecognised
  // severities, so it can exceed the sum of the four: 2 unpatchable Medium plus 1 unpatchable
  // "Info" give medium 2 and total 3.
  unsigned unpatchable[4] = {0, 0, 0, 0};
  unsigned unpatchable_total = 0;
  // Only categories with at least one Critical vulnerability appear here, so the "Critical" object
  // is left out when there are none.
  std::map<std::string, unsigned> critical_by_category;
  // Per category, the IDs of each of the four severities.
  std::map<std::string, std::array<std::set<int64_t>, 4>> detections;
};

// Makes one pass over scan.vulns. A vulnerability with an unrecognised severity adds only to
// categories and to unpatchable_total.
Tally TallyOf(const _TVulnScan_& scan) {
  Tally tally;
  for (const auto& [vid, vuln] : scan.vulns) {
    tally.categories.insert(vuln.category);
    const int severity = SeverityIndex(vuln.severity);
    if (severity >= 0) {
      if (severity == 0) ++tally.critical_by_category[vuln.category];
      tally.ids[severity].insert(vid);
      tally.detections[vuln.category][severity].insert(vid);
      if (!vuln.auto_patchable) ++tally.unpatchable[severity];
    }
    if (!vuln.auto_patchable) ++tally.unpatchable_total;
  }
  return tally;
}

// The critical count per category, then each category's detections by severity.
void AddDetections(const Tally& tally, rapidjson::Document& doc) {
  auto& allocator = doc.GetAllocator();
  if (!tally.critical_by_category.empty()) {
    rapidjson::Value critical(rapidjson::kObjectType);
    for (const auto& [category, count] : tally.critical_by_category) {
      critical.AddMember(Text(category, allocator), rapidjson::Value(count), allocator);
    }
    doc.AddMember("Critical", critical, allocator);
  }
  // Each category with a recognised severity becomes a top-level member "<category>":
  // {"Detections": {...}} holding all four arrays, empty ones included. A category whose
  // vulnerabilities all have unrecognised severities gets no member.
  for (const auto& [category, lists] : tally.detections) {
    rapidjson::Value by_severity(rapidjson::kObjectType);
    for (int i = 0; i < 4; ++i) {
      rapidjson::Value list(rapidjson::kArrayType);
      for (const int64_t vid : lists[i]) list.PushBack(vid, allocator);
      // StringRef does not copy, which works because kSeverities are static literals.
      by_severity.AddMember(rapidjson::StringRef(kSeverities[i]), list, allocator);
    }
    rapidjson::Value member(rapidjson::kObjectType);
    member.AddMember("Detections", by_severity, allocator);
    doc.AddMember(Text(category, allocator), member, allocator);
  }
}

}  // namespace

// Reads, tallies, then builds the document in a fixed key order and writes it atomically; returns
// true only when the write returns 0.
bool VcmApi::CreateSummaryJSON(const std::string& dir, int64_t start_time, int64_t last_scan,
                               const std::string& sig_version,
                               const std::string& eng_version) const {
  _TVulnScan_ scan;
  // A file that cannot be read ends the reading; the summary covers what was read before it.
  (void)GetAllVulnerabilitiesFromDir(dir, scan);

  const Tally tally = TallyOf(scan);

  rapidjson::Document doc(rapidjson::kObjectType);
  auto& allocator = doc.GetAllocator();
  doc.AddMember("Start Time", static_cast<uint32_t>(start_time), allocator);
  doc.AddMember("LastScan", static_cast<uint32_t>(last_scan), allocator);
  doc.AddMember("Sig Version", Text(sig_version, allocator), allocator);
  doc.AddMember("Eng Version", Text(eng_version, allocator), allocator);
  rapidjson::Value category_list(rapidjson::kArrayType);
  for (const std::string& category : tally.categories) {
    category_list.PushBack(Text(category, allocator), allocator);
  }
  doc.AddMember("Sig Categories", category_list, allocator);

  rapidjson::Value summary(rapidjson::kObjectType);
  for (int i = 0; i < 4; ++i) {
    summary.AddMember(rapidjson::StringRef(kSeverities[i]),
                      static_cast<uint64_t>(tally.ids[i].size()), allocator);
  }
  doc.AddMember("Summary", summary, allocator);
  rapidjson::Value counts(rapidjson::kObjectType);
  counts.AddMember("total", tally.unpatchable_total, allocator);
  counts.AddMember("critical_unpatchable", tally.unpatchable[0], allocator);
  counts.AddMember("high_unpatchable", tally.unpatchable[1], allocator);
  counts.AddMember("medium_unpatchable", tally.unpatchable[2], allocator);
  counts.AddMember("low_unpatchable", tally.unpatchable[3], allocator);
  doc.AddMember("Unpatchable", counts, allocator);

  AddDetections(tally, doc);

  // dir is joined without a separator, so it must end in a slash for the file to land inside it.
  const std::string path = dir + "summary.json";
  // -1 is reported as a failure to create and any other non-zero result as a failure to write;
  // both return false.
  const int written = base::WriteFileAtomic(path, vcm_scan::Compact(doc), kSummaryFileMode);
  if (written == -1) {
    std::printf("[ERROR] Failed to create %s", path.c_str());
    std::fflush(stdout);
    return false;
  }
  if (written != 0) {
    std::printf("[ERROR] Failed to write to file %s", path.c_str());
    std::fflush(stdout);
    return false;
  }
  return true;
}
