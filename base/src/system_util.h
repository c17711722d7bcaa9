// Questions about the machine and its users: operating system, host and domain names, accounts,
// the logged-in user and the known users.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_set>

namespace base {
namespace util {

bool get_os_version(std::string* name, std::string* version);
std::string get_os_version();
std::string get_hostname();
std::string get_domain_name();
std::string get_uid_user(uint32_t uid);
std::string get_uid_user(const char* uid);
std::string get_home_dir(const std::string& user);
std::string get_login_user();
std::unordered_set<std::string> get_users();

}  // namespace util
}  // namespace base

// Trust stores: the system's drop-in store, the browsers' enterprise policies and the users' NSS
// databases.
#include <vector>

namespace base {
namespace util {

struct cert_store_info {
  std::string update_tool;  // empty when the machine has no known store
  std::string cert_dir;
  std::vector<std::vector<std::string>> update_runs;
};

cert_store_info find_system_cert_store();
std::string system_cert_store();
// `name` is a plain file name inside the store: one with a '/' or that is "." or ".." is refused.
bool import_system_cert(const std::string& name, const std::string& content);
bool remove_system_cert(const std::string& name);
bool remove_all_system_certs(const std::string& prefix);
bool refresh_cert_store(std::string* output);
bool import_browser_cert(const std::string& cert_path);
bool remove_all_browser_certs(const std::string& prefix);
std::vector<std::string> firefox_policy_files();
bool import_firefox_cert(const std::string& cert_path, const std::string& policy_file);
bool remove_firefox_certs(const std::string& prefix, const std::string& policy_file);
bool import_nss_cert(const std::string& cert_path);
bool remove_all_nss_certs(const std::string& prefix);

}  // namespace util
}  // namespace base
