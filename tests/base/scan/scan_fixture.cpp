/*
 * Builds and inspects scan directories under kRoot for the scan tests. Fresh wipes and recreates
 * the root. MakeScan adds a named scan directory with its summary. WriteFile and Vuln put literal
 * JSON documents into it. Exists, HiddenEntries and ModeOf check what the code under test left
 * behind. Tests call Fresh before building, because the scan helpers share the one fixed root.
 */
#include "scan_fixture.h"

#include <dirent.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace scan_test {

namespace fs = std::filesystem;

const char kRoot[] = "/var/log/velkarin/vcm_log";
// kApi is built from kRoot during static initialisation, and kRoot is a constant array defined
// just above, so its text is already in place.
const VcmApi kApi(kRoot);
const char kScan[] = "2024-03-04 09-30-00";

void Fresh() {
  fs::remove_all(kRoot);
  fs::create_directories(kRoot);
}

std::string MakeScan(const std::string& name, const char* summary) {
  const std::string dir = std::string(kRoot) + "/" + name + "/";
  fs::create_directories(dir);
  if (summary == nullptr) {
    fs::create_directories(dir + "summary.json");
  } else {
    WriteFile(dir + "summary.json", summary);
  }
  return dir;
}

void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
  // The stream state is checked after the insertion, so a failed open and a failed write both
  // throw.
  if (!out) throw std::runtime_error("cannot write " + path);
}

bool Exists(const std::string& path) { return fs::exists(path); }

int HiddenEntries(const std::string& dir) {
  int count = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().filename().string()[0] == '.') ++count;
  }
  return count;
}

unsigned ModeOf(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return 0;
  // Masking with 07777 drops the file-type bits, so a regular file with permission 0644 reads as
  // 0644 without S_IFREG. A failed stat gives 0.
  return st.st_mode & 07777;
}

std::string Vuln(long vid, const std::string& severity, const std::string& category,
                 const std::string& title, const std::string& product, const std::string& extra) {
  std::string text = "{\"VID\":" + std::to_string(vid) + ",\"References\":{\"Severity\":\"" +
                     severity + "\",\"Category\":\"" + category + "\",\"Title\":\"" + title +
                     "\"}";
  if (!product.empty()) {
    text += ",\"DetectedProducts\":[{\"Product\":\"" + product + "\"}]";
  }
  if (!extra.empty()) text += "," + extra;
  return text + "}";
}

}  // namespace scan_test
