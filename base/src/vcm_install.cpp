// Install selection files of the newest scan and the check of a selection against what the
// scanner reports as patched.
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "vcm_api.h"
#include "vcm_scan_file.h"
#include "write_file_atomic.h"

using vcm_scan::Member;

namespace {

constexpr char kEmptyInstall[] = "{\"Install\":[]}";
constexpr unsigned kInstallFileMode = 0644;

// A vulnerability file name read as a decimal number: leading blanks and a sign are taken, the
// number ends at the first other character. False when there is no number or it is out of range.
bool ParseLeadingId(const std::string& name, int64_t* id) {
  const char* start = name.c_str();
  char* end = nullptr;
  errno = 0;
  const long long value = std::strtoll(start, &end, 10);
  if (end == start || errno == ERANGE) return false;
  *id = value;
  return true;
}

// "a", "a and b", "a, b and c" of the first three names.
std::string NameList(const std::set<std::string>& names) {
  std::vector<std::string> first(names.begin(), names.end());
  if (first.size() == 1) return first[0];
  if (first.size() == 2) return first[0] + " and " + first[1];
  return first[0] + ", " + first[1] + " and " + first[2];
}

// "DetectedProducts" of an install entry: the vulnerability document's detected products as the
// patch check reads them back, those elements of its array that are objects with a text
// "Product"; null when it has no such array.
rapidjson::Value SelectedProducts(const rapidjson::Value& vuln,
                                  rapidjson::Document::AllocatorType& allocator) {
  const rapidjson::Value* products = Member(vuln, "DetectedProducts");
  if (products == nullptr || !products->IsArray()) return rapidjson::Value();
  rapidjson::Value selected(rapidjson::kArrayType);
  for (const auto& product : products->GetArray()) {
    const rapidjson::Value* name = Member(product, "Product");
    if (name != nullptr && name->IsString()) {
      selected.PushBack(rapidjson::Value(product, allocator), allocator);
    }
  }
  return selected;
}

enum class ArrayFile { kRead, kAbsent, kBad };

// The array `name` at the top of the JSON file at `path`, in `*array` (kept alive by `*doc`).
// kAbsent: the file cannot be opened, so nothing was recorded; kBad: unreadable, not JSON or no
// such array.
ArrayFile ReadArrayFile(const std::string& path, const char* name, rapidjson::Document* doc,
                        const rapidjson::Value** array) {
  std::string text;
  const auto read = vcm_scan::ReadFile(path, &text);
  if (read == vcm_scan::ReadResult::kCannotOpen) return ArrayFile::kAbsent;
  if (read != vcm_scan::ReadResult::kOk) return ArrayFile::kBad;
  *array = vcm_scan::Parse(text, doc) ? Member(*doc, name) : nullptr;
  return *array != nullptr && (*array)->IsArray() ? ArrayFile::kRead : ArrayFile::kBad;
}

enum class Pick { kTake, kSkip, kGiveUp };

// The install selection of those vulnerability files of the newest scan that pick(dir, name, &vid)
// takes; empty without a scan or when pick gives up on a file.
template <typename PickFn>
std::string CreateInstallOfPicked(const VcmApi& api, PickFn pick) {
  const std::string dir = api.GetLastOutputDir();
  if (dir == "/") return std::string();
  std::set<std::string> names;
  GetJsonFileList(dir, &names);
  std::set<int64_t> vids;
  for (const std::string& name : names) {
    int64_t vid = 0;
    const Pick picked = pick(dir, name, &vid);
    if (picked == Pick::kGiveUp) return std::string();
    if (picked == Pick::kTake) vids.insert(vid);
  }
  return api.CreateInstallSelectedJSONFile(vids);
}

}  // namespace

bool VcmApi::OutputToInstallJson(const std::string& dir, const std::string& install_path,
                                 int64_t vid) const {
  std::string text;
  if (vcm_scan::ReadFile(install_path, &text) == vcm_scan::ReadResult::kCannotOpen) {
    if (base::WriteFileAtomic(install_path, kEmptyInstall, kInstallFileMode) != 0) {
      return false;
    }
  }
  rapidjson::Document install;
  bool parsed = false;
  if (!vcm_scan::ReadJson(install_path, &install, &parsed) || !parsed) return false;
  rapidjson::Value* entries = install.IsObject() && install.HasMember("Install")
                                  ? &install["Install"]
                                  : nullptr;
  // A selection that is not ours to extend is left as it is.
  if (entries == nullptr || !entries->IsArray()) return false;

  char name[32];
  std::snprintf(name, sizeof name, "%" PRId64 ".json", vid);
  rapidjson::Document vuln;
  if (!vcm_scan::ReadJson(dir + name, &vuln, &parsed) || !parsed) return false;
  const rapidjson::Value* references = Member(vuln, "References");
  const rapidjson::Value* severity = references ? Member(*references, "Severity") : nullptr;
  const rapidjson::Value* os_package = Member(vuln, "IsOSPackage");
  if (severity == nullptr || os_package == nullptr) return false;
  const bool is_os_package = (os_package->IsInt64() && os_package->GetInt64() != 0) ||
                             (os_package->IsUint64() && os_package->GetUint64() != 0);
  if (!is_os_package) return false;
  // The patch check keys the selection by 32-bit ID: a wider one could never be checked.
  if (vid < INT32_MIN || vid > INT32_MAX) return false;

  auto& allocator = install.GetAllocator();
  rapidjson::Value entry(rapidjson::kObjectType);
  entry.AddMember("VID", rapidjson::Value(vid), allocator);
  entry.AddMember("Severity", rapidjson::Value(*severity, allocator), allocator);
  entry.AddMember("DetectedProducts", SelectedProducts(vuln, allocator), allocator);
  entries->PushBack(entry, allocator);
  return base::WriteFileAtomic(install_path, vcm_scan::Compact(install), kInstallFileMode) ==
         0;
}

std::string VcmApi::CreateInstallSelectedJSONFile(const std::set<int64_t>& vids) const {
  const std::string dir = GetLastOutputDir();
  if (dir == "/") return std::string();
  const std::string install_path = dir + "install.json";
  for (const int64_t vid : vids) {
    // A vulnerability that cannot be selected is left out; the others still are.
    (void)OutputToInstallJson(dir, install_path, vid);
  }
  return install_path;
}

std::string VcmApi::CreateInstallAllJSONFile() const {
  // Every file must be named by its ID, or there is no selection.
  return CreateInstallOfPicked(
      *this, [](const std::string&, const std::string& name, int64_t* vid) {
        return ParseLeadingId(name, vid) ? Pick::kTake : Pick::kGiveUp;
      });
}

std::string VcmApi::CreateInstallAtOrAboveJSONFile(SEVERITY_LEVEL level) const {
  return CreateInstallOfPicked(*this, [level](const std::string& dir, const std::string& name,
                                              int64_t* picked) {
    rapidjson::Document doc;
    bool parsed = false;
    if (!vcm_scan::ReadJson(dir + name + ".json", &doc, &parsed) || !parsed) return Pick::kGiveUp;
    const rapidjson::Value* references = Member(doc, "References");
    if (references == nullptr) return Pick::kSkip;
    int32_t vid = 0;
    const rapidjson::Value* vid_value = Member(doc, "VID");
    if (vid_value != nullptr && !vcm_scan::Int32Of(*vid_value, &vid)) vid = 0;
    const rapidjson::Value* severity = Member(*references, "Severity");
    if (severity == nullptr) return Pick::kSkip;
    // A severity that is not a word reads like an unknown word.
    const std::string word = severity->IsString() ? severity->GetString() : "";
    if (GetEnumSeverity(word) < level) return Pick::kSkip;
    *picked = vid;
    return Pick::kTake;
  });
}

bool VcmApi::GetVidsToPatch(const std::string& location,
                            std::map<int, std::set<std::string>>* vids) const {
  if (vids == nullptr) return false;
  static const std::string kName = "install.json";
  const bool is_file = location.size() >= kName.size() &&
                       location.compare(location.size() - kName.size(), kName.size(), kName) == 0;
  const std::string path = is_file ? location : location + kName;
  rapidjson::Document doc;
  const rapidjson::Value* entries = nullptr;
  const ArrayFile found = ReadArrayFile(path, "Install", &doc, &entries);
  if (found != ArrayFile::kRead) return found == ArrayFile::kAbsent;
  for (const auto& entry : entries->GetArray()) {
    const rapidjson::Value* vid = Member(entry, "VID");
    if (vid == nullptr || !vid->IsInt()) return false;
    std::set<std::string>& products = (*vids)[vid->GetInt()];
    products.clear();
    const rapidjson::Value* detected = Member(entry, "DetectedProducts");
    if (detected == nullptr) return false;
    // Null is how a selection records a package without detected products.
    if (detected->IsNull()) continue;
    if (!detected->IsArray()) return false;
    for (const auto& product : detected->GetArray()) {
      const rapidjson::Value* name = Member(product, "Product");
      if (name == nullptr || !name->IsString()) return false;
      products.emplace(name->GetString(), name->GetStringLength());
    }
  }
  return true;
}

bool VcmApi::GetPatchedVids(std::set<int>* vids) const {
  if (vids == nullptr) return false;
  const std::string dir = GetLastOutputDir();
  // Without a scan there is nothing patched (and no file outside the output directory to read).
  if (dir == "/") return true;
  rapidjson::Document doc;
  const rapidjson::Value* patched = nullptr;
  const ArrayFile found = ReadArrayFile(dir + "patched.json", "Patched", &doc, &patched);
  if (found != ArrayFile::kRead) return found == ArrayFile::kAbsent;
  for (const auto& element : patched->GetArray()) {
    const rapidjson::Value* vid = Member(element, "VID");
    if (vid == nullptr || !vid->IsInt()) return false;
    vids->insert(vid->GetInt());
  }
  return true;
}

bool VcmApi::IsPatchSuccessful(const std::string& location, std::string* message) const {
  if (message == nullptr) return false;
  *message = "Encountered internal error.";
  std::map<int, std::set<std::string>> selected;
  if (!GetVidsToPatch(location, &selected)) return false;
  std::set<int> patched;
  if (!GetPatchedVids(&patched)) return false;
  std::set<std::string> left;
  for (const auto& [vid, products] : selected) {
    if (patched.count(vid) == 0) left.insert(products.begin(), products.end());
  }
  if (left.empty()) return true;
  *message = "Vulnerability scan failed to upgrade " + NameList(left) +
             " automatically. Manual upgrade may be needed.";
  return false;
}
