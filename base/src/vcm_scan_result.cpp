// Readers of a scan directory's summary and vulnerability files.
#include <cstdio>

#include "vcm_api.h"
#include "vcm_scan_file.h"

using vcm_scan::Int32Of;
using vcm_scan::Member;
using vcm_scan::StringOf;

namespace {

// The document of dir + vid + ".json" without "Detection", compact; empty when vid cannot name a
// file of the directory or the file cannot be read or parsed.
std::string Details(const std::string& dir, const std::string& vid) {
  // A "/" directory stands for no scan, and IsSafeId keeps vid from naming a path outside dir.
  if (dir == "/" || !vcm_scan::IsSafeId(vid)) return std::string();
  rapidjson::Document doc;
  bool parsed = false;
  if (!vcm_scan::ReadJson(dir + vid + ".json", &doc, &parsed) || !parsed) return std::string();
  // RemoveMember moves the last member into the removed one's place.
  if (doc.IsObject()) doc.RemoveMember("Detection");
  return vcm_scan::Compact(doc);
}

}  // namespace

int VcmApi::GetLatestSummaryJSON(std::string& out) const {
  const std::string dir = GetLastOutputDir();
  // Returns -3 without a scan, -2 when summary.json cannot be read, and 1 with its raw, unparsed
  // text in out.
  if (dir == "/") return -3;
  std::string text;
  if (vcm_scan::ReadFile(dir + "summary.json", &text) != vcm_scan::ReadResult::kOk) return -2;
  out = std::move(text);
  return 1;
}

int64_t VcmApi::GetScanTimeForDir(const std::string& dir) const {
  rapidjson::Document doc;
  bool parsed = false;
  // -2 when the summary cannot be read, -1 when it is not JSON, 0 when Start Time is absent or not
  // a 32-bit number.
  if (!vcm_scan::ReadJson(dir + "summary.json", &doc, &parsed)) return -2;
  if (!parsed) return -1;
  const rapidjson::Value* start = Member(doc, "Start Time");
  int32_t seconds = 0;
  if (start == nullptr || !Int32Of(*start, &seconds)) return 0;
  return seconds;
}

std::string VcmApi::GetVulnerabilityDetails(const std::string& vid) const {
  return Details(GetLastOutputDir(), vid);
}

std::string VcmApi::GetVulnerabilityDetailsNScansAgo(const std::string& vid, int n) const {
  return Details(GetOutputDirNScansAgo(static_cast<uint64_t>(static_cast<int64_t>(n))), vid);
}

int VcmApi::GetAllVulnerabilitiesFromDir(const std::string& dir, _TVulnScan_& scan) const {
  // scan.vulns is emptied first; on -2 or -1 it keeps the files read before the failing one, taken
  // in name order.
  scan.vulns.clear();
  std::set<std::string> names;
  GetJsonFileList(dir, &names);
  for (const std::string& name : names) {
    rapidjson::Document doc;
    bool parsed = false;
    if (!vcm_scan::ReadJson(dir + name + ".json", &doc, &parsed)) return -2;
    if (!parsed) return -1;
    const rapidjson::Value* vid_value = Member(doc, "VID");
    const rapidjson::Value* references = Member(doc, "References");
    int32_t vid = 0;
    // A file without a 32-bit VID or a References object is skipped, not treated as an error.
    if (vid_value == nullptr || references == nullptr || !references->IsObject() ||
        !Int32Of(*vid_value, &vid)) {
      continue;
    }
    TVuln vuln;
    vuln.vid = vid;
    vuln.category = StringOf(*references, "Category");
    vuln.severity = StringOf(*references, "Severity");
    vuln.title = StringOf(*references, "Title");
    const rapidjson::Value* cves = Member(*references, "CVES");
    const rapidjson::Value* list = cves == nullptr ? nullptr : Member(*cves, "CVE List");
    if (list != nullptr && list->IsArray()) {
      for (const auto& cve : list->GetArray()) {
        if (cve.IsString()) vuln.cves.emplace(cve.GetString(), cve.GetStringLength());
      }
    }
    GetDetectedProductsInfoFromJson(doc, &vuln.products);
    // vuln has been moved from, so the manual flag below is set through the map entry; emplace
    // does not replace an entry whose VID is already present.
    const auto inserted = scan.vulns.emplace(vuln.vid, std::move(vuln));
    const rapidjson::Value* installation = Member(doc, "Installation");
    if (installation != nullptr && installation->IsObject()) {
      // Any step whose Mode is the text "manual" clears auto_patchable.
      for (const auto& step : installation->GetObject()) {
        const rapidjson::Value* mode = Member(step.value, "Mode");
        if (mode != nullptr && mode->IsString() && std::string(mode->GetString()) == "manual") {
          inserted.first->second.auto_patchable = false;
        }
      }
    }
  }
  // The map's size is returned, so a VID that appears in several files counts once.
  return static_cast<int>(scan.vulns.size());
}

int VcmApi::GetAllVulnerabilities(_TVulnScan_& scan) const {
  const std::string dir = GetLastOutputDir();
  // -3 without a scan, -2 for an unreadable summary, -1 for one that is not JSON; otherwise the
  // number of vulnerabilities read.
  if (dir == "/") return -3;
  rapidjson::Document summary;
  bool parsed = false;
  if (!vcm_scan::ReadJson(dir + "summary.json", &summary, &parsed)) return -2;
  if (!parsed) return -1;
  int32_t number = 0;
  const rapidjson::Value* value = Member(summary, "Start Time");
  // Each summary field is optional: a missing or mistyped one leaves the value scan already held.
  if (value != nullptr && Int32Of(*value, &number)) scan.start_time = number;
  value = Member(summary, "LastScan");
  if (value != nullptr && Int32Of(*value, &number)) scan.last_scan = number;
  value = Member(summary, "Sig Version");
  if (value != nullptr && value->IsString()) scan.sig_version = value->GetString();
  value = Member(summary, "Eng Version");
  if (value != nullptr && value->IsString()) scan.eng_version = value->GetString();
  // A vulnerability file that cannot be read ends the reading; what was read is the answer.
  GetAllVulnerabilitiesFromDir(dir, scan);
  return static_cast<int>(scan.vulns.size());
}

void VcmApi::GetDetectedProductsInfoFromJson(const rapidjson::Document& doc,
                                             std::vector<TVuln::Product>* products) const {
  // Products are appended, not replaced; an element without a text Product is skipped, and a
  // missing Detected Version, Product Path or Icon becomes empty.
  if (products == nullptr) return;
  const rapidjson::Value* detected = Member(doc, "DetectedProducts");
  if (detected == nullptr || !detected->IsArray()) return;
  for (const auto& element : detected->GetArray()) {
    const rapidjson::Value* name = Member(element, "Product");
    if (name == nullptr || !name->IsString()) continue;
    TVuln::Product product;
    product.name.assign(name->GetString(), name->GetStringLength());
    product.version = StringOf(element, "Detected Version");
    product.path = StringOf(element, "Product Path");
    product.icon = StringOf(element, "Icon");
    products->push_back(std::move(product));
  }
}

std::string VcmApi::GetManualFromInstallationJSON(const rapidjson::Document& doc,
                                                  std::set<std::string>& ids, bool& found,
                                                  bool want_text) const {
  std::string text;
  // found and the returned text are reset, but ids is only added to, so callers can collect the
  // manual IDs of many documents into one set.
  found = false;
  const rapidjson::Value* installation = Member(doc, "Installation");
  if (installation == nullptr || !installation->IsObject()) return text;
  for (const auto& step : installation->GetObject()) {
    const rapidjson::Value* mode = Member(step.value, "Mode");
    if (mode == nullptr || !mode->IsString() || std::string(mode->GetString()) != "manual") {
      continue;
    }
    const rapidjson::Value* vid_value = Member(doc, "VID");
    int32_t vid = 0;
    if (vid_value != nullptr && Int32Of(*vid_value, &vid)) {
      char id[16];
      // The VID goes in as unsigned decimal, the form the product report uses for its VID keys: -1
      // gives "4294967295".
      std::snprintf(id, sizeof id, "%u", static_cast<unsigned>(vid));
      ids.insert(id);
    }
    found = true;
    const rapidjson::Value* manual = Member(step.value, "manual");
    // With several manual steps, the last one holding a text "manual" member decides the returned
    // text.
    if (want_text && manual != nullptr && manual->IsString()) {
      text.assign(manual->GetString(), manual->GetStringLength());
    }
  }
  return text;
}
