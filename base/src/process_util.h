// What the kernel publishes about running processes, starting programs (optionally as another
// user), user lookups, and the antivirus scanner's on-demand scan query.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace base {

// Entries of the argument vector of CreateProcess: program path, arguments, closing null.
constexpr int kMaxProcessArgv = 1024;

void do_setuid();
void undo_setuid();
uid_t name_to_uid(const char* name);
int CreateProcess(bool as_user, const char* user, const char* path, const char* args);
std::string GetProcessEnv(int pid, const std::string& name);
std::string GetPIDExecutable(int pid);
std::string GetPIDCommand(int pid);
std::string GetPIDComm(int pid);
std::vector<int> GetAllPIDs(const std::string& path);
bool WaitForLoginUser(std::string& user);
int runCmd(const char* dir, char* const argv[], bool wait_child);
bool IsOnDemandScanRunning();

}  // namespace base
