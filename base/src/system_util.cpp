/*
 * Answers questions about the machine and its accounts, using files under /etc and /var, reentrant
 * password lookups and external commands. It also manages certificates in three trust stores. The
 * account helpers feed the store code: get_users merges names from /etc/passwd, the logged-in user
 * and the login history, and nss_databases turns each name into that home's NSS database along
 * with its owner. System certificates are files in a drop-in directory, chosen by which update
 * tool exists, and refresh_cert_store runs that tool. Browser policy files are read as JSON,
 * edited and rewritten, with copies of the certificates placed beside them. Every bulk removal
 * goes by a non-empty name prefix.
 */
#include "system_util.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

#include <rapidjson/document.h>
#include <rapidjson/error/en.h>
#include <rapidjson/ostreamwrapper.h>
#include <rapidjson/prettywriter.h>

#include "c_ptr.h"
#include "exec_util.h"
#include "proc_find.h"
#include "sqlite3_util.h"
#include "unique_fd.h"
#include "vlkc_log.h"

namespace base {
namespace util {

namespace {

// Login records are read as raw blocks of kUtmpRecord bytes, with the record type in the leading
// bytes and the user name field at kUtmpUserOffset.
constexpr size_t kUtmpRecord = 384;
constexpr size_t kUtmpUserOffset = 44;
constexpr size_t kUtmpUserSize = 32;
constexpr short kUserProcess = 7;

// Drops every double quote, not only the surrounding ones: "\"1.2 LTS\"" becomes 1.2 LTS.
std::string remove_quotes(const std::string& s) {
  std::string out;
  for (char c : s)
    if (c != '"') out.push_back(c);
  return out;
}

// Returns the text before the first occurrence of marker, or all of s when the marker is absent:
// cut_at("1.2 (x)", " (") gives "1.2".
std::string cut_at(const std::string& s, const char* marker) {
  auto pos = s.find(marker);
  return pos == std::string::npos ? s : s.substr(0, pos);
}

// Splits the release line at spaces and takes the first word that both begins and ends with a
// digit, such as "7.9" from "... release 7.9 (x)". It returns false when the file can't be opened
// or no word qualifies.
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

// memcpy reads the leading short without an unaligned or type-punned access.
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
      // Stops rather than let the doubling overflow size_t.
      if (size > SIZE_MAX / 2) return false;
      size *= 2;
      continue;
    }
    // A return code of 0 with no entry means the account does not exist, and this also counts as
    // failure.
    return rc == 0 && found != nullptr;
  }
}

}  // namespace

// Scans the file for ID, NAME and VERSION lines, where a later duplicate wins. It then trims the
// name and version according to the id, and returns false when there is no ID at all.
bool get_os_version(std::string* name, std::string* version) {
  std::ifstream in("/etc/os-release");
  if (!in) return false;
  std::string id, os_name, os_version, line;
  while (std::getline(in, line)) {
    // compare with a count past the end of a short line compares the whole line, which is unequal,
    // so short lines match nothing.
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
  // For this id the os-release version is only provisional: redhat_release_version overwrites it.
  // If no version is found there, the call returns false even though name is already set.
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
  // Any other id needs both fields present.
  if (os_name.empty() || os_version.empty()) return false;
  *name = os_name;
  *version = os_version;
  return true;
}

// Name and version joined by one space, or empty when either is unknown.
std::string get_os_version() {
  std::string name, version;
  return get_os_version(&name, &version) ? name + " " + version : std::string();
}

std::string get_hostname() {
  // The last of the 65 bytes is forced to zero because a truncated name from gethostname need not
  // be terminated.
  char buf[65] = {};
  if (gethostname(buf, sizeof(buf)) != 0) buf[0] = '\0';
  buf[64] = '\0';
  return buf;
}

// Runs only when the realm tool is installed. The first output line is taken as the domain, and it
// is returned once a later line holds "domain-name:" and contains that same text past its first 12
// characters.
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

// Parses a decimal text; a null, empty or non-numeric-trailing text gives an empty name.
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

// First looks for the first user-process record in the current login records. Failing that, and
// only when both processes at the fixed paths are running, it returns the owner of the launcher's
// /proc entry.
std::string get_login_user() {
  {
    FilePtr f(std::fopen("/var/run/utmp", "rbe"));
    if (!f) return {};
    unsigned char record[kUtmpRecord];
    while (std::fread(record, 1, sizeof(record), f.get()) == sizeof(record))
      if (record_type(record) == kUserProcess) return record_user(record);
  }
  // A negative result from proc_find is taken to mean the process is not running.
  if (proc_find("/opt/velkarin/glimtab", 1) < 0) return {};
  const pid_t launcher = proc_find("/opt/velkarin/glimtablauncher", 1);
  if (launcher < 0) return {};
  struct stat st;
  // The owner of /proc/<pid> is the user the process runs as.
  if (stat(("/proc/" + std::to_string(launcher)).c_str(), &st) != 0) return {};
  // This is a single lookup with a fixed buffer: unlike lookup_passwd, nothing is retried with a
  // larger one.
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

// A set, so a name found in more than one of the three sources appears once. The login history
// adds every user with a recorded user-process login.
std::unordered_set<std::string> get_users() {
  std::unordered_set<std::string> users;
  std::ifstream passwd_file("/etc/passwd");
  if (!passwd_file) return users;
  std::string line;
  while (std::getline(passwd_file, line)) {
    auto colon = line.find(':');
    // The account name is the text before the first colon; lines without a colon are skipped.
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

// Trust stores.

namespace base {
namespace util {

namespace {

namespace fs = std::filesystem;

// Accepts only a single path component, so joining it to the store directory always names an entry
// directly inside that directory.
bool plain_file_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// Every name begins with the empty prefix: a removal by it would wipe the whole store.
bool refuse_empty_prefix(const std::string& prefix) {
  if (!prefix.empty()) return false;
  VLKC_LOG(VLKC_LOG_ERROR, "Refused to remove certificates by an empty name prefix");
  return true;
}

// The NSS database directory of every user who has one, with its owner.
struct nss_db {
  std::string dir;
  uid_t uid;
  gid_t gid;
};

// Users without a home directory, or without cert9.db under ~/.pki/nssdb, are skipped.
std::vector<nss_db> nss_databases() {
  std::vector<nss_db> out;
  for (const std::string& user : get_users()) {
    std::string home = get_home_dir(user);
    if (home.empty()) continue;
    std::string dir = (fs::path(home) / ".pki" / "nssdb").string();
    struct stat st;
    if (::stat((dir + "/cert9.db").c_str(), &st) != 0) continue;
    // The second stat overwrites st with the directory's own owner and group, so later work on the
    // database runs as them.
    if (::stat(dir.c_str(), &st) != 0) continue;
    out.push_back({dir, st.st_uid, st.st_gid});
  }
  return out;
}

// Ensures root[name] is a value of `type`, replacing a member of another kind.
rapidjson::Value& ensure_member(rapidjson::Value& obj, const char* name, rapidjson::Type type,
                                rapidjson::Document::AllocatorType& alloc) {
  // An existing member of the right type is returned as it is, contents kept.
  auto it = obj.FindMember(name);
  if (it != obj.MemberEnd() && it->value.GetType() == type) return it->value;
  obj.RemoveMember(name);
  // The key is copied into the document's allocator, so name need not outlive the document.
  obj.AddMember(rapidjson::Value(name, alloc), rapidjson::Value(type), alloc);
  // Looked up again because AddMember may reallocate the member storage.
  return obj.FindMember(name)->value;
}

// Missing and failed are kept apart because only a missing file may be created afresh.
enum class PolicyRead { kParsed, kMissing, kFailed };

// Far above any policy file; a larger one is not read into memory.
constexpr size_t kMaxPolicySize = 16 << 20;

// Reads a policy file for an update. Only a missing file may be started afresh: a file that
// cannot be read, or holds anything but one JSON document (with `need_object`, one object) is an
// administrator's: logged, and to be left as it is. A byte-order mark, a trailing comma, a zero
// byte or a second document all count as not parsing.
PolicyRead read_policy(const std::string& path, rapidjson::Document& doc, bool need_object) {
  // open is used rather than a stream so that ENOENT can be told apart from other failures.
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.ok() && errno == ENOENT) return PolicyRead::kMissing;
  std::string text;
  // A failed open other than ENOENT becomes the read error, and the loop is skipped.
  int read_error = fd.ok() ? 0 : errno;
  char buf[8192];
  while (read_error == 0) {
    const ssize_t n = ::read(fd.get(), buf, sizeof(buf));
    if (n == 0) break;
    // An interrupted read is retried.
    if (n < 0 && errno == EINTR) continue;
    // Growth past kMaxPolicySize stops with EFBIG and is logged like a read error.
    if (n < 0) read_error = errno;
    else if (text.size() + static_cast<size_t>(n) > kMaxPolicySize) read_error = EFBIG;
    else text.append(buf, static_cast<size_t>(n));
  }
  if (read_error != 0) {
    VLKC_LOG(VLKC_LOG_ERROR, "Failed to read firefox policy file %s: %s", path.c_str(), std::strerror(read_error));
    return PolicyRead::kFailed;
  }
  const char* problem = nullptr;
  const size_t zero = text.find('\0');
  if (zero != std::string::npos) {
    problem = "A zero byte in the text.";  // the parser would take it for the end
  } else {
    doc.Parse(text.c_str());  // the text alone, no byte-order mark skipped
    if (doc.HasParseError())
      problem = rapidjson::GetParseError_En(doc.GetParseError());
    else if (need_object && !doc.IsObject())
      problem = "The document root is not an object.";
  }
  if (problem == nullptr) return PolicyRead::kParsed;
  // Reports the zero byte's position, the parser's error offset, or 0 when the text parsed but the
  // root is not an object.
  const size_t offset = zero != std::string::npos ? zero : doc.HasParseError() ? doc.GetErrorOffset() : 0;
  VLKC_LOG(VLKC_LOG_ERROR, "Failed to parse firefox policy file %s: %s (at byte %zu)", path.c_str(), problem, offset);
  return PolicyRead::kFailed;
}

// 0 written, else the errno of the failed open (or EIO for a failed write).
int write_policy(const std::string& path, const rapidjson::Document& doc) {
  // The whole file is replaced by the document, written with four-space indentation.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return errno != 0 ? errno : EIO;
  rapidjson::OStreamWrapper os(out);
  rapidjson::PrettyWriter<rapidjson::OStreamWrapper> writer(os);
  writer.SetIndent(' ', 4);
  doc.Accept(writer);
  out.flush();
  // The flush comes before the check, so write errors still held in the buffer show in the stream
  // state.
  return out ? 0 : EIO;
}

}  // namespace

// The first store whose update tool exists is returned, in the listed order. Each inner list of
// update_runs is one run of the tool. An empty info, with an empty update_tool, means no store is
// known.
cert_store_info find_system_cert_store() {
  static const cert_store_info known[] = {
      {"/usr/sbin/update-ca-certificates", "/usr/local/share/ca-certificates/velkarin", {{"-f"}}},
      {"/usr/bin/update-ca-trust", "/etc/pki/ca-trust/source/anchors", {{"enable"}, {"extract"}}},
  };
  for (const cert_store_info& store : known)
    if (::access(store.update_tool.c_str(), F_OK) == 0) return store;
  return {};
}

// Empty when no store is known.
std::string system_cert_store() { return find_system_cert_store().cert_dir; }

bool import_system_cert(const std::string& name, const std::string& content) {
  cert_store_info store = find_system_cert_store();
  if (store.update_tool.empty() || !plain_file_name(name)) return false;
  // An existing directory is accepted. Only the last level is created, so a missing parent makes
  // the import fail.
  if (::mkdir(store.cert_dir.c_str(), 0755) != 0 && errno != EEXIST) return false;
  std::ofstream out(store.cert_dir + "/" + name, std::ios::binary | std::ios::trunc);
  if (!out) return false;
  out << content;
  out.flush();
  // A certificate that did not reach the disk whole is not reported as imported.
  return bool(out);
}

bool remove_system_cert(const std::string& name) {
  cert_store_info store = find_system_cert_store();
  if (store.update_tool.empty() || !plain_file_name(name)) return false;
  return ::unlink((store.cert_dir + "/" + name).c_str()) == 0;
}

// Names are collected first and removed afterwards, so the directory is not changed while readdir
// walks it.
bool remove_all_system_certs(const std::string& prefix) {
  if (refuse_empty_prefix(prefix)) return false;
  cert_store_info store = find_system_cert_store();
  if (store.update_tool.empty()) return false;
  DirPtr dir(::opendir(store.cert_dir.c_str()));
  if (!dir) return false;
  std::vector<std::string> names;
  while (dirent* e = ::readdir(dir.get())) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    if (name.compare(0, prefix.size(), prefix) == 0) names.push_back(name);
  }
  bool ok = true;
  // ok stays on the right so that every removal is attempted even after a failure; the result is
  // false if any removal failed.
  for (const std::string& name : names) ok = remove_system_cert(name) && ok;
  return ok;
}

// Runs the tool once per argument list, for example "tool enable" and then "tool extract". output
// keeps only the last run's text, and the result is true whenever a store exists, whatever the
// runs print.
bool refresh_cert_store(std::string* output) {
  cert_store_info store = find_system_cert_store();
  if (store.update_tool.empty()) return false;
  for (const auto& run : store.update_runs) {
    // Fixed tool and fixed arguments: nothing from outside reaches this shell text.
    std::string command = store.update_tool;
    for (const std::string& arg : run) command += " " + arg;
    std::string out = base::exec(command.c_str());
    if (output != nullptr) *output = out;
  }
  return true;
}

// A policy path is listed when its install directory exists; lstat also counts a symlink whose
// target is gone. The policy file itself need not exist yet.
std::vector<std::string> firefox_policy_files() {
  static const char* const known[][2] = {
      {"/usr/lib/firefox", "/usr/lib/firefox/distribution/policies.json"},
      {"/usr/lib64/firefox", "/usr/lib64/firefox/distribution/policies.json"},
      {"/etc/firefox", "/etc/firefox/policies/policies.json"},
  };
  std::vector<std::string> files;
  for (const auto& k : known) {
    struct stat st;
    if (::lstat(k[0], &st) == 0) files.push_back(k[1]);
  }
  return files;
}

// Creates the policy directory, then reads the policy or starts an empty one. Next it copies the
// certificate beside the policy. Finally it sets policies.Certificates.ImportEnterpriseRoots to
// true and lists the copy's path in Install at most once.
bool import_firefox_cert(const std::string& cert_path, const std::string& policy_file) {
  fs::path dir = fs::path(policy_file).parent_path();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) {
    VLKC_LOG(VLKC_LOG_ERROR, "Failed to create %s: %s", dir.c_str(), ec.message().c_str());
    return false;
  }
  // Read before anything is copied, so that a policy file left alone leaves nothing behind.
  rapidjson::Document doc;
  switch (read_policy(policy_file, doc, true)) {
    case PolicyRead::kFailed:
      return false;
    case PolicyRead::kMissing:
      doc.SetObject();
      break;
    case PolicyRead::kParsed:
      break;
  }
  fs::path dest = dir / fs::path(cert_path).filename();
  // With copy_options::none an existing destination makes the copy fail, and so the import fails
  // too. When copy_file returns false without an error code, file_exists is reported instead.
  if (!fs::copy_file(cert_path, dest, fs::copy_options::none, ec)) {
    if (!ec) ec = std::make_error_code(std::errc::file_exists);
    VLKC_LOG(VLKC_LOG_ERROR, "Failed to copy %s to %s: %s", cert_path.c_str(), dest.c_str(), ec.message().c_str());
    return false;
  }
  auto& alloc = doc.GetAllocator();
  rapidjson::Value& policies = ensure_member(doc, "policies", rapidjson::kObjectType, alloc);
  rapidjson::Value& certs = ensure_member(policies, "Certificates", rapidjson::kObjectType, alloc);
  ensure_member(certs, "Install", rapidjson::kArrayType, alloc);
  // Removed and then added, so the flag ends up true whatever type or value it held before.
  certs.RemoveMember("ImportEnterpriseRoots");
  certs.AddMember("ImportEnterpriseRoots", true, alloc);
  // Looked up afresh because adding ImportEnterpriseRoots may have moved the members that
  // ensure_member's reference pointed into.
  rapidjson::Value& install = certs.FindMember("Install")->value;
  bool listed = false;
  for (const auto& v : install.GetArray())
    if (v.IsString() && fs::path(v.GetString()) == dest) listed = true;
  if (!listed) install.PushBack(rapidjson::Value(dest.c_str(), alloc), alloc);
  int err = write_policy(policy_file, doc);
  if (err != 0) {
    VLKC_LOG(VLKC_LOG_ERROR, "Failed to open firefox policy file for writing: %s", std::strerror(err));
    return false;
  }
  return true;
}

// Deletes every file beside the policy whose name starts with prefix, skipping the policy file
// itself, and logs failures without stopping. It then drops the matching Install entries. A
// missing policy, or one without the expected nesting, counts as success; only an unreadable
// policy or a failed write returns false.
bool remove_firefox_certs(const std::string& prefix, const std::string& policy_file) {
  if (refuse_empty_prefix(prefix)) return false;
  fs::path dir = fs::path(policy_file).parent_path();
  std::error_code ec;
  // A directory that can't be listed simply ends the loop, and the policy is still edited.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.compare(0, prefix.size(), prefix) != 0 || it->path() == fs::path(policy_file)) continue;
    std::error_code rm;
    if (!fs::remove(it->path(), rm) || rm)
      VLKC_LOG(VLKC_LOG_ERROR, "Failed to remove cert %s: %s", it->path().c_str(), rm.message().c_str());
  }
  rapidjson::Document doc;
  switch (read_policy(policy_file, doc, false)) {
    case PolicyRead::kMissing:
      return true;
    case PolicyRead::kFailed:
      return false;
    case PolicyRead::kParsed:
      break;
  }
  if (!doc.IsObject()) return true;
  auto p = doc.FindMember("policies");
  if (p == doc.MemberEnd() || !p->value.IsObject()) return true;
  auto c = p->value.FindMember("Certificates");
  if (c == p->value.MemberEnd() || !c->value.IsObject()) return true;
  auto i = c->value.FindMember("Install");
  if (i == c->value.MemberEnd() || !i->value.IsArray()) return true;
  rapidjson::Value& install = i->value;
  // Erase returns the element after the removed one, so the iterator advances only when nothing
  // was removed.
  for (auto v = install.Begin(); v != install.End();) {
    // Entries are matched by their file name, which is the name import_firefox_cert gave the copy.
    if (v->IsString() && fs::path(v->GetString()).filename().string().compare(0, prefix.size(), prefix) == 0)
      v = install.Erase(v);
    else
      ++v;
  }
  return write_policy(policy_file, doc) == 0;
}

// Every policy file and then the NSS databases are attempted. The result is false when any policy
// import failed.
bool import_browser_cert(const std::string& cert_path) {
  bool ok = true;
  for (const std::string& policy : firefox_policy_files()) ok = import_firefox_cert(cert_path, policy) && ok;
  return import_nss_cert(cert_path) && ok;
}

bool remove_all_browser_certs(const std::string& prefix) {
  if (refuse_empty_prefix(prefix)) return false;
  bool ok = true;
  for (const std::string& policy : firefox_policy_files()) ok = remove_firefox_certs(prefix, policy) && ok;
  return remove_all_nss_certs(prefix) && ok;
}

// Adds the certificate to each user's NSS database, using its file name as the nickname and trust
// "CT,c,c". The tool runs as the database's owner. Its outcome is not checked, so the result is
// true whenever the nickname is non-empty.
bool import_nss_cert(const std::string& cert_path) {
  std::string nickname = fs::path(cert_path).filename().string();
  if (nickname.empty()) return false;
  for (const nss_db& db : nss_databases()) {
    // The "sql:" prefix selects the SQLite-format database in that directory.
    std::string dbarg = "sql:" + db.dir;
    std::string args[] = {"/usr/bin/certutil", "-A", "-n", nickname, "-t", "CT,c,c", "-i", cert_path, "-d", dbarg};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    base::fork_and_exec_as("/usr/bin/certutil", argv.data(), db.uid, db.gid);
  }
  return true;
}

// Deletes the matching rows straight from each cert9.db inside a transaction. A database that
// can't be opened, prepared, bound or stepped is skipped, and the call returns true regardless.
bool remove_all_nss_certs(const std::string& prefix) {
  if (refuse_empty_prefix(prefix)) return false;
  // The nickname's leading bytes compared with the prefix's: a LIKE pattern would ignore letter
  // case and need every wildcard and escape character of the prefix escaped.
  static const char kDelete[] =
      "DELETE FROM nssPublic WHERE substr(CAST(a3 AS BLOB), 1, length(CAST(?1 AS BLOB))) = CAST(?1 AS BLOB)";
  for (const nss_db& db : nss_databases()) {
    base::sqlite3::Database d = base::sqlite3::Open((db.dir + "/cert9.db").c_str(), SQLITE_OPEN_READWRITE);
    if (!d || !base::sqlite3::BeginTransaction(d.get())) continue;
    base::sqlite3::Statement st = base::sqlite3::Prepare(d.get(), kDelete);
    // SQLITE_STATIC is enough here because prefix outlives the statement, which is released within
    // this iteration.
    if (!st || !base::sqlite3::BindText(st.get(), 1, prefix.c_str(), SQLITE_STATIC))
      continue;  // closing without a commit rolls the transaction back
    if (sqlite3_step(st.get()) != SQLITE_DONE) continue;
    st.reset();
    // Only a DELETE that ran to completion reaches the commit.
    base::sqlite3::EndTransaction(d.get());
  }
  return true;
}

}  // namespace util
}  // namespace base
