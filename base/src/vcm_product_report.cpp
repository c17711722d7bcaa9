// Reports of earlier scans grouped by product.
#include <cstdio>

#include "vcm_api.h"
#include "vcm_scan_file.h"

using vcm_scan::Member;

namespace {

using Allocator = rapidjson::MemoryPoolAllocator<>;

// Copies the string into allocator's memory with its length given, so a NUL inside text is kept
// instead of ending the copy.
rapidjson::Value Text(const std::string& text, Allocator& allocator) {
  return rapidjson::Value(text.c_str(), static_cast<rapidjson::SizeType>(text.size()), allocator);
}

// The entry of product, created empty on allocator when there is none.
rapidjson::Document& EntryOf(std::map<std::string, std::unique_ptr<rapidjson::Document>>& entries,
                             const std::string& product, Allocator& allocator) {
  // operator[] inserts a null pointer for a new product, so one test covers both a missing key and
  // an unset entry; each entry is built on the caller's allocator, the one the report also uses.
  auto& entry = entries[product];
  if (!entry) entry = std::make_unique<rapidjson::Document>(rapidjson::kObjectType, &allocator);
  return *entry;
}

// Whether severity can name a severity member of a product entry. The entry's own members
// ("Patched", "Icon", "Product Path") would be taken over by a vulnerability of that severity,
// and a text holding a NUL is not what the case-insensitive filter compares; a vulnerability
// with such a severity is skipped, like one without a severity.
bool IsSeverityName(const std::string& severity) {
  return severity != "Patched" && severity != "Icon" && severity != "Product Path" &&
         severity.find('\0') == std::string::npos;
}

std::string Unsigned(uint32_t value) {
  // At most ten digits of a uint32_t plus the terminator fit in 16 bytes; Int32Of's -1 arrives
  // here as 4294967295.
  char text[16];
  std::snprintf(text, sizeof text, "%u", value);
  return text;
}

// One vulnerability entered into its product's entry: its title under its severity, and the
// product's icon and path where the entry has none yet (an empty icon is replaced by a later one).
template <typename PathOf>
void AddToEntry(rapidjson::Document& entry, const std::string& severity, uint32_t vid,
                const std::string& title, const std::string& icon, PathOf path_of,
                Allocator& allocator) {
  // FindMember needs a Value key; on a miss AddMember moves that key into the new member and
  // appends it, so MemberEnd() - 1 is the group just added.
  rapidjson::Value key = Text(severity, allocator);
  auto group = entry.FindMember(key);
  if (group == entry.MemberEnd()) {
    entry.AddMember(key, rapidjson::Value(rapidjson::kObjectType), allocator);
    group = entry.MemberEnd() - 1;
  }
  // Titles are keyed by the VID as unsigned decimal text, the same form the patched lists and the
  // manual IDs use.
  group->value.AddMember(Text(Unsigned(vid), allocator), Text(title, allocator), allocator);
  if (!entry.HasMember("Icon")) {
    entry.AddMember("Icon", Text(icon, allocator), allocator);
  } else if (entry["Icon"].IsString() && entry["Icon"].GetStringLength() == 0 && !icon.empty()) {
    entry["Icon"] = Text(icon, allocator);
  }
  // path_of is called only for a product's first entered vulnerability, so later ones never read
  // their path.
  if (!entry.HasMember("Product Path")) {
    entry.AddMember("Product Path", Text(path_of(), allocator), allocator);
  }
}

}  // namespace

void VcmApi::ProcessPatchedProductsJSON(
    const rapidjson::Document& patched, Allocator& allocator,
    std::map<std::string, std::unique_ptr<rapidjson::Document>>& entries) const {
  const rapidjson::Value* products = Member(patched, "Patched");
  // This object form of "Patched" maps a product name to groups of VIDs; an array form or an empty
  // object adds nothing to the entries.
  if (products == nullptr || !products->IsObject() || products->MemberCount() == 0) return;
  for (const auto& product : products->GetObject()) {
    const std::string name(product.name.GetString(), product.name.GetStringLength());
    rapidjson::Document& entry = EntryOf(entries, name, allocator);
    // "Patched" is made even when the product's value is not an object, so a listed product always
    // shows at least an empty Patched object.
    if (!entry.HasMember("Patched")) {
      entry.AddMember("Patched", rapidjson::Value(rapidjson::kObjectType), allocator);
    }
    if (!product.value.IsObject()) continue;
    rapidjson::Value& groups = entry["Patched"];
    for (const auto& group : product.value.GetObject()) {
      // Groups are likewise created before the array check, so a named group with a non-array
      // value still appears, empty.
      if (!groups.HasMember(group.name)) {
        groups.AddMember(rapidjson::Value(group.name, allocator),
                         rapidjson::Value(rapidjson::kArrayType), allocator);
      }
      if (!group.value.IsArray()) continue;
      rapidjson::Value& list = groups[group.name];
      for (const auto& number : group.value.GetArray()) {
        int32_t value = 0;
        // Elements that are not 32-bit numbers are passed over.
        if (!vcm_scan::Int32Of(number, &value)) continue;
        // The unsigned cast makes the scanner's 4294967295 and Int32Of's -1 both come out as
        // "4294967295".
        list.PushBack(Text(Unsigned(static_cast<uint32_t>(value)), allocator), allocator);
      }
    }
  }
}

rapidjson::Document VcmApi::GetAllVulnerabilitiesByProduct(int n, Allocator& allocator,
                                                           const std::string& category_filter,
                                                           const std::string& severity_filter) const {
  const std::string dir = GetOutputDirNScansAgo(static_cast<uint64_t>(static_cast<int64_t>(n)));
  if (dir.empty() || dir == "/") return rapidjson::Document();

  rapidjson::Document report(rapidjson::kObjectType, &allocator);
  char number[32];
  // ScanTime holds GetScanTimeForDir's result as is, so -2 (no summary), -1 (not JSON) or 0 (no
  // usable Start Time) show up in the report.
  std::snprintf(number, sizeof number, "%ld", static_cast<long>(GetScanTimeForDir(dir)));
  report.AddMember("ScanTime", Text(number, allocator), allocator);
  std::snprintf(number, sizeof number, "%d", n);
  report.AddMember("Sequence", Text(number, allocator), allocator);

  std::set<std::string> names;
  GetJsonFileList(dir, &names);
  std::map<std::string, std::unique_ptr<rapidjson::Document>> entries;
  rapidjson::Document patched;
  bool parsed = false;
  // patched.json is optional; a parse failure leaves a null document, for which Member returns
  // null and nothing is added.
  if (vcm_scan::ReadJson(dir + "patched.json", &patched, &parsed)) {
    ProcessPatchedProductsJSON(patched, allocator, entries);
    const rapidjson::Value* list = Member(patched, "Patched");
    // Only the array form is copied whole into the report; the object form was spread into the
    // product entries just above.
    if (list != nullptr && list->IsArray()) {
      report.AddMember("Patched", rapidjson::Value(*list, allocator), allocator);
    }
  }

  std::set<std::string> manual;
  for (const std::string& name : names) {
    rapidjson::Document doc;
    if (!vcm_scan::ReadJson(dir + name + ".json", &doc, &parsed) || !parsed) continue;
    const rapidjson::Value* vid_value = Member(doc, "VID");
    const rapidjson::Value* references = Member(doc, "References");
    const rapidjson::Value* severity = references ? Member(*references, "Severity") : nullptr;
    const rapidjson::Value* category = references ? Member(*references, "Category") : nullptr;
    // A file without a 32-bit VID or without a text Severity and Category is left out without
    // ending the report.
    int32_t vid = 0;
    if (vid_value == nullptr || !vcm_scan::Int32Of(*vid_value, &vid) || severity == nullptr ||
        category == nullptr || !severity->IsString() || !category->IsString()) {
      continue;
    }
    const std::string severity_text(severity->GetString(), severity->GetStringLength());
    if (!IsSeverityName(severity_text)) continue;
    // The filter receives C strings and so sees a severity only up to its first NUL;
    // IsSeverityName has already removed such texts.
    if (!PassFilterBySeverityOrCategory(category->GetString(), category_filter,
                                        severity->GetString(), severity_filter)) {
      continue;
    }
    const std::string title = vcm_scan::StringOf(*references, "Title");
    const std::string product = GetProductNameFromJsonDoc(doc);
    rapidjson::Document& entry = EntryOf(entries, product, allocator);
    if (doc.HasMember("Installation")) {
      bool found = false;
      // Manual IDs gather over all files of the scan; the found flag and the returned text are not
      // used here.
      GetManualFromInstallationJSON(doc, manual, found, false);
    }
    AddToEntry(entry, severity_text, static_cast<uint32_t>(vid), title, GetIconFromJsonDoc(doc),
               [&] { return GetProductPathFromJsonDoc(doc); }, allocator);
  }

  if (!entries.empty()) {
    rapidjson::Value products(rapidjson::kObjectType);
    for (const auto& [name, entry] : entries) {
      // Each entry is deep-copied into the report, since the entries map and its Documents are
      // destroyed when this function returns.
      products.AddMember(Text(name, allocator), rapidjson::Value(*entry, allocator), allocator);
    }
    report.AddMember("Products", products, allocator);
  }
  if (!manual.empty()) {
    rapidjson::Value list(rapidjson::kArrayType);
    for (const std::string& id : manual) list.PushBack(Text(id, allocator), allocator);
    report.AddMember("Manual", list, allocator);
  }
  return report;
}

std::string VcmApi::GetAllVulnerabilitiesLastNScans(int n, const std::string& category_filter,
                                                    const std::string& severity_filter) const {
  rapidjson::Document doc(rapidjson::kObjectType);
  auto& allocator = doc.GetAllocator();
  rapidjson::Value scans(rapidjson::kArrayType);
  // The scans 1 to n - 1: the newest n - 1 reports.
  for (int i = 1; i < n; ++i) {
    rapidjson::Document report =
        GetAllVulnerabilitiesByProduct(i, allocator, category_filter, severity_filter);
    // report was built on doc's allocator, so it can be moved into scans without a copy; the null
    // report of a missing scan is skipped.
    if (report.IsObject()) scans.PushBack(static_cast<rapidjson::Value&>(report).Move(), allocator);
  }
  doc.AddMember("Scans", scans, allocator);
  return vcm_scan::Compact(doc);
}
