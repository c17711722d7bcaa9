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
