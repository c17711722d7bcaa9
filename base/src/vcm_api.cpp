/*
 * Adapts the vulnerability engine library and the scanner's output directory. Each engine call
 * loads the library afresh through Library, resolves entry points with dlsym and unloads it when
 * the call returns. Scan directories are found by listing output_dir and keeping names that match
 * the date-time pattern and hold a summary.json, newest first. The remaining helpers map severity
 * words, find processes by command name in /proc and read product fields from parsed scan-result
 * documents.
 */
#include "vcm_api.h"

#include <dirent.h>
#include <dlfcn.h>
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <utility>
#include <vector>

#include "c_ptr.h"
#include "tvuln.h"

namespace {

constexpr char kInstalledEngine[] = "/opt/velkarin/libvcm.so";
// Lazy binding, and the library's own symbols before the program's.
constexpr int kOpenFlags = RTLD_LAZY | RTLD_DEEPBIND;
constexpr char kScanDirPattern[] = "\\d{4}-\\d{2}-\\d{2}\\ \\d{2}-\\d{2}-\\d{2}";

using GetEngineVersionFn = bool (*)(int*, int*, int*, int*);
using InitVcmObjFn = void* (*)(const char*);
using GetSignatureVersionFn = bool (*)(void*, uint32_t*, uint32_t*);
using DeleteVcmObjFn = void (*)(void*);

// The engine library, open for the lifetime of this object.
class Library {
 public:
  // The handle is owned by CPtr and closed with dlclose when the object goes out of scope; a
  // failed load prints dlerror's text to standard error.
  explicit Library(const char* path) : handle_(dlopen(path, kOpenFlags)) {
    if (handle_ == nullptr) {
      const char* reason = dlerror();
      std::fprintf(stderr, "%s\n", reason != nullptr ? reason : "unknown reason");
    }
  }
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;
  bool loaded() const { return handle_ != nullptr; }

  // The entry point, or null after printing message.
  template <typename Fn>
  Fn Find(const char* name, const char* message) const {
    void* symbol = dlsym(handle_.get(), name);
    if (symbol == nullptr) std::puts(message);
    return reinterpret_cast<Fn>(symbol);
  }

 private:
  base::CPtr<void, dlclose> handle_;
};

// Scan directories of dir, newest first.
std::vector<std::string> ScanDirsNewestFirst(const std::string& dir, bool first_only) {
  std::vector<std::string> found;
  if (dir.empty()) return found;
  dirent** names = nullptr;
  // alphasort orders names ascending, and names of the form "YYYY-MM-DD HH-MM-SS" sort
  // chronologically, so walking backwards gives newest first.
  const int count = scandir(dir.c_str(), &names, nullptr, alphasort);
  if (count < 0) return found;
  // The list and each of its entries are the caller's to free.
  const base::CPtr<dirent*, std::free> list(names);
  for (int i = count - 1; i >= 0; --i) {
    // Each entry is taken into ownership before the first_only skip, so entries after the first
    // match are still freed.
    const base::CPtr<dirent, std::free> entry(names[i]);
    if (first_only && !found.empty()) continue;
    const std::string path = dir + "/" + entry->d_name;
    // A directory qualifies only when its path matches the pattern and it holds a summary.json.
    if (PcreMatch(kScanDirPattern, path.c_str()) && HasSummaryJson(path)) found.push_back(path);
  }
  return found;
}

// The first element of "DetectedProducts", or null.
const rapidjson::Value* FirstProduct(const rapidjson::Document& doc) {
  if (!doc.IsObject() || !doc.HasMember("DetectedProducts")) return nullptr;
  const rapidjson::Value& products = doc["DetectedProducts"];
  // Only the first detected product is used; an empty array or a non-object first element gives
  // null.
  if (!products.IsArray() || products.Empty() || !products[0].IsObject()) return nullptr;
  return &products[0];
}

std::string StringMember(const rapidjson::Value* object, const char* name) {
  if (object == nullptr || !object->IsObject()) return std::string();
  const auto member = object->FindMember(name);
  // A missing or non-string member reads as empty; the length is passed so embedded nulls are
  // kept.
  if (member == object->MemberEnd() || !member->value.IsString()) return std::string();
  return std::string(member->value.GetString(), member->value.GetStringLength());
}

}  // namespace

VcmApi::VcmApi(std::string output_dir) : output_dir(std::move(output_dir)) {}

VcmApi::~VcmApi() = default;

void VcmApi::GetEngineVersion(std::string library_path, uint32_t* major, uint32_t* second) const {
  Library library(library_path.c_str());
  if (!library.loaded()) return;
  auto get_engine_version = library.Find<GetEngineVersionFn>(
      "get_engine_version", "Cannot find GetEngineVersion function");
  if (get_engine_version == nullptr) return;
  int numbers[4] = {0, 0, 0, 0};
  if (!get_engine_version(&numbers[0], &numbers[1], &numbers[2], &numbers[3])) {
    std::fprintf(stderr, "Failed to retrieve engine version\n");
    return;
  }
  *major = static_cast<uint32_t>(numbers[0]);
  *second = static_cast<uint32_t>(numbers[3]);
}

int VcmApi::GetSignatureVersion(uint32_t* major, uint32_t* minor,
                                const std::string& signature_path) const {
  Library library(kInstalledEngine);
  if (!library.loaded()) return -6;
  auto init = library.Find<InitVcmObjFn>("init_vcm_obj", "Cannot find InitVcmObject function");
  if (init == nullptr) return -6;
  auto release =
      library.Find<DeleteVcmObjFn>("delete_vcm_obj", "Cannot find DeleteSigLoader function");
  if (release == nullptr) return -6;
  auto get_version = library.Find<GetSignatureVersionFn>("get_signature_version",
                                                         "Cannot find GetSignatureVersion function");
  if (get_version == nullptr) return -6;

  void* handle = init(signature_path.c_str());
  if (handle == nullptr) {
    std::fprintf(stderr, "Failed to initiate vcm object\n");
    return -7;
  }
  uint32_t read_major = 0;
  uint32_t read_minor = 0;
  const bool read = get_version(handle, &read_major, &read_minor);
  // The object is released before the result is checked, so it is freed on both paths, and before
  // library leaves scope, since the release function lives in the library.
  release(handle);
  if (!read) {
    std::fprintf(stderr, "Failed to retrieve signature version\n");
    return -7;
  }
  *major = read_major;
  *minor = read_minor;
  return 1;
}

bool VcmApi::PassFilterBySeverityOrCategory(const char* first_value,
                                            const std::string& first_filter,
                                            const char* second_value,
                                            const std::string& second_filter) const {
  // Each value is compared only when its filter is set; a severity "HIGH" passes the filter
  // "high".
  if (!first_filter.empty() && strcasecmp(first_filter.c_str(), first_value) != 0) return false;
  return second_filter.empty() || strcasecmp(second_value, second_filter.c_str()) == 0;
}

VcmApi::SEVERITY_LEVEL VcmApi::GetEnumSeverity(const std::string& severity) {
  static const std::pair<const char*, SEVERITY_LEVEL> kWords[] = {
      {"critical", CRITICAL}, {"Critical", CRITICAL}, {"high", HIGH},   {"High", HIGH},
      {"medium", MEDIUM},     {"Medium", MEDIUM},     {"low", LOW},     {"Low", LOW},
      {"info", INFO},         {"Info", INFO},
  };
  // Matching is exact against the lower-case and capitalized spellings, so "CRITICAL" in capitals
  // falls through to HIGH.
  for (const auto& [word, level] : kWords) {
    if (severity == word) return level;
  }
  return HIGH;
}

const char* VcmApi::GetStringSeverity(SEVERITY_LEVEL level) {
  switch (level) {
    case INFO: return "Info";
    case LOW: return "Low";
    case MEDIUM: return "Medium";
    case HIGH: return "High";
    case CRITICAL: return "Critical";
    default: return "Unknown";
  }
}

int VcmApi::GetProcIdByName(std::string name) {
  const base::DirPtr proc(opendir("/proc"));
  if (proc == nullptr) return -1;
  int found = -1;
  while (const dirent* entry = readdir(proc.get())) {
    // Non-numeric entries such as "self" parse as 0 and are skipped.
    const int pid = static_cast<int>(std::strtol(entry->d_name, nullptr, 10));
    if (pid <= 0) continue;
    std::ifstream cmdline(std::string("/proc/") + entry->d_name + "/cmdline", std::ios::binary);
    std::string line;
    // Processes whose cmdline is empty or unreadable, such as kernel threads, are skipped.
    if (!std::getline(cmdline, line) || line.empty()) continue;
    // cmdline separates arguments with nulls, so cutting at the first null keeps the first
    // argument; for "/usr/bin/vulscan\0-v" the compared name is "vulscan".
    line = line.substr(0, line.find('\0'));
    const size_t slash = line.rfind('/');
    if (slash != std::string::npos) line = line.substr(slash + 1);
    if (line == name) {
      found = pid;
      break;
    }
  }
  return found;
}

bool VcmApi::IsVulnRunning() { return GetProcIdByName("vulscan") > 0; }

std::string VcmApi::GetLastOutputDir() const {
  const auto dirs = ScanDirsNewestFirst(output_dir, true);
  return dirs.empty() ? "/" : dirs.front() + "/";
}

std::string VcmApi::GetOutputDirNScansAgo(uint64_t n) const {
  const auto dirs = ScanDirsNewestFirst(output_dir, false);
  // n counts from 1; 0 or a count beyond the scans found gives the "/" result.
  if (n == 0 || n > dirs.size()) return "/";
  return dirs[n - 1] + "/";
}

std::string VcmApi::GetProductNameFromJsonDoc(const rapidjson::Document& doc) const {
  const rapidjson::Value* product = FirstProduct(doc);
  // Without a "Product" member the name is empty even when a version exists; otherwise the version
  // follows a space, so "Foo" and "1.2" give "Foo 1.2".
  if (product == nullptr || !product->HasMember("Product")) return std::string();
  std::string name = StringMember(product, "Product");
  const std::string version = StringMember(product, "Detected Version");
  if (!version.empty()) name += " " + version;
  return name;
}

std::string VcmApi::GetProductPathFromJsonDoc(const rapidjson::Document& doc) const {
  return StringMember(FirstProduct(doc), "Product Path");
}

std::string VcmApi::GetIconFromJsonDoc(const rapidjson::Document& doc) const {
  // A document with a "DetectedProducts" member takes the icon of its first product only, even
  // when that list is unusable; other documents take their own top-level "Icon".
  if (doc.IsObject() && doc.HasMember("DetectedProducts")) {
    return StringMember(FirstProduct(doc), "Icon");
  }
  return StringMember(&doc, "Icon");
}
