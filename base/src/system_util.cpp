#include "system_util.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

#include "exec_util.h"
#include "proc_find.h"

namespace base {
namespace util {

namespace {

constexpr size_t kUtmpRecord = 384;
constexpr size_t kUtmpUserOffset = 44;
constexpr size_t kUtmpUserSize = 32;
constexpr short kUserProcess = 7;

struct FileClose {
  void operator()(FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<FILE, FileClose>;

std::string remove_quotes(const std::string& s) {
  std::string out;
  for (char c : s)
    if (c != '"') out.push_back(c);
  return out;
}

std::string cut_at(const std::string& s, const char* marker) {
  auto pos = s.find(marker);
  return pos == std::string::npos ? s : s.substr(0, pos);
}

bool redhat_release_version(std::string* version) {
  std::ifstream in("/etc/redhat-release");
  if (!in) return false;
  std::string piece;
  while (std::getline(in, piece, ' ')) {
    while (!piece.empty() && piece.back() == '\n') piece.pop_back();
    if (!piece.empty() && std::isdigit(static_cast<unsigned char>(piece.front())) &&
        std::isdigit(static_cast<unsigned char>(piece.back()))) {
      *version = piece;
      return true;
    }
  }
  return false;
}

// User name field of a login record: up to its first zero byte, never past its 32 bytes.
std::string record_user(const unsigned char* record) {
  const char* field = reinterpret_cast<const char*>(record + kUtmpUserOffset);
  return std::string(field, strnlen(field, kUtmpUserSize));
}

short record_type(const unsigned char* record) {
  short type;
  std::memcpy(&type, record, sizeof(type));
  return type;
}

// Reentrant password lookup with a buffer of the system's suggested size (or 1,024 bytes),
// doubled while the lookup says it is too small.
template <typename Lookup>
bool lookup_passwd(Lookup lookup, passwd* entry, std::vector<char>& buf) {
  long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
  size_t size = suggested > 0 ? static_cast<size_t>(suggested) : 1024;
  for (;;) {
    buf.resize(size);
    passwd* found = nullptr;
    int rc = lookup(entry, buf.data(), buf.size(), &found);
    if (rc == ERANGE) {
      if (size > SIZE_MAX / 2) return false;
      size *= 2;
      continue;
    }
    return rc == 0 && found != nullptr;
  }
}

}  // namespace

bool get_os_version(std::string* name, std::string* version) {
  std::ifstream in("/etc/os-release");
  if (!in) return false;
  std::string id, os_name, os_version, line;
  while (std::getline(in, line)) {
    if (line.compare(0, 3, "ID=") == 0) id = remove_quotes(line.substr(3));
    else if (line.compare(0, 5, "NAME=") == 0) os_name = remove_quotes(line.substr(5));
    else if (line.compare(0, 8, "VERSION=") == 0) os_version = remove_quotes(line.substr(8));
  }
  if (id.empty()) return false;
  if (id == "ubuntu" || id == "fedora") {
    *name = os_name;
    *version = cut_at(os_version, " (");
    return true;
  }
  if (id == "centos") {
    *name = cut_at(os_name, " Linux");
    *version = os_version;
    return redhat_release_version(version);
  }
  if (id == "rhel") {
    *name = cut_at(os_name, " Enterprise Linux");
    *version = cut_at(os_version, " (");
    return true;
  }
  if (id == "ol") {
    *name = cut_at(os_name, " Server");
    *version = os_version;
    return true;
  }
  if (os_name.empty() || os_version.empty()) return false;
  *name = os_name;
  *version = os_version;
  return true;
}

std::string get_os_version() {
  std::string name, version;
  return get_os_version(&name, &version) ? name + " " + version : std::string();
}

std::string get_hostname() {
  char buf[65] = {};
  if (gethostname(buf, sizeof(buf)) != 0) buf[0] = '\0';
  buf[64] = '\0';
  return buf;
}

std::string get_domain_name() {
  struct stat st;
  if (stat("/usr/sbin/realm", &st) != 0) return {};
  std::istringstream out(base::exec("/usr/sbin/realm list"));
  std::string domain, line;
  while (std::getline(out, line)) {
    if (domain.empty()) {
      domain = line;
      continue;
    }
    if (line.find("domain-name:") != std::string::npos && line.size() > 12 &&
        line.find(domain, 12) != std::string::npos)
      return domain;
  }
  return {};
}

std::string get_uid_user(uint32_t uid) {
  passwd entry{};
  std::vector<char> buf;
  auto by_uid = [uid](passwd* e, char* b, size_t n, passwd** r) { return getpwuid_r(uid, e, b, n, r); };
  return lookup_passwd(by_uid, &entry, buf) ? std::string(entry.pw_name) : std::string();
}

std::string get_uid_user(const char* uid) {
  if (uid == nullptr || *uid == '\0') return {};
  char* end = nullptr;
  errno = 0;
  unsigned long long value = std::strtoull(uid, &end, 10);
  if (*end != '\0') return {};
  return get_uid_user(static_cast<uint32_t>(value));
}

std::string get_home_dir(const std::string& user) {
  passwd entry{};
  std::vector<char> buf;
  auto by_name = [&user](passwd* e, char* b, size_t n, passwd** r) {
    return getpwnam_r(user.c_str(), e, b, n, r);
  };
  return lookup_passwd(by_name, &entry, buf) ? std::string(entry.pw_dir) : std::string();
}

std::string get_login_user() {
  {
    FilePtr f(std::fopen("/var/run/utmp", "rbe"));
    if (!f) return {};
    unsigned char record[kUtmpRecord];
    while (std::fread(record, 1, sizeof(record), f.get()) == sizeof(record))
      if (record_type(record) == kUserProcess) return record_user(record);
  }
  if (proc_find("/opt/velkarin/glimtab", 1) < 0) return {};
  const pid_t launcher = proc_find("/opt/velkarin/glimtablauncher", 1);
  if (launcher < 0) return {};
  struct stat st;
  if (stat(("/proc/" + std::to_string(launcher)).c_str(), &st) != 0) return {};
  long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::unique_ptr<char[]> buf(new (std::nothrow) char[suggested > 0 ? suggested : 65536]);
  if (!buf) return {};
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(st.st_uid, &entry, buf.get(), suggested > 0 ? suggested : 65536, &found) != 0 ||
      found == nullptr)
    return {};
  return entry.pw_name;
}

std::unordered_set<std::string> get_users() {
  std::unordered_set<std::string> users;
  std::ifstream passwd_file("/etc/passwd");
  if (!passwd_file) return users;
  std::string line;
  while (std::getline(passwd_file, line)) {
    auto colon = line.find(':');
    if (colon != std::string::npos) users.insert(line.substr(0, colon));
  }
  std::string login = get_login_user();
  if (!login.empty()) users.insert(login);
  FilePtr wtmp(std::fopen("/var/log/wtmp", "rbe"));
  if (wtmp) {
    unsigned char record[kUtmpRecord];
    while (std::fread(record, 1, sizeof(record), wtmp.get()) == sizeof(record))
      if (record_type(record) == kUserProcess) users.insert(record_user(record));
  }
  return users;
}

}  // namespace util
}  // namespace base
