/*
 * Finds the desktop user's runtime directory, also when running as root, and builds paths under
 * it. vlkc_get_user_runtime_dir tries the caller's environment first. It then tries the
 * environments of the tray program's and the launcher's processes, then any process of the
 * resolved user, then /run/user/<uid>. The path builders repeat that search on every call.
 * Processes are matched by the target of their exe link and by the owner of their /proc directory.
 */
#include "user_runtime.h"

#include <ctype.h>
#include <dirent.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "c_ptr.h"

namespace {

constexpr const char kRuntimeVar[] = "XDG_RUNTIME_DIR";
constexpr const char kTrayExe[] = "/opt/velkarin/glimtab";
constexpr const char kLauncherExe[] = "/opt/velkarin/glimtablauncher";
constexpr const char kTrayIpcFile[] = "7d2c94b0e6a1f35c8b0d2e4f6a9c1b73.ipc";
constexpr size_t kLinkMax = 4096;

bool IsDecimal(const char* name) {
  if (*name == '\0') return false;
  for (const char* p = name; *p != '\0'; ++p)
    if (!isdigit(static_cast<unsigned char>(*p))) return false;
  return true;
}

// The owner of /proc/<pid>, or false when it cannot be examined.
bool ProcOwner(long pid, uid_t* uid) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%ld", pid);
  struct stat st;
  if (stat(path, &st) != 0) return false;
  *uid = st.st_uid;
  return true;
}

// The runtime directory from the environment of the first process of user that has one.
char* RuntimeDirOfUser(uid_t user) {
  base::DirPtr proc(opendir("/proc"));
  if (!proc) return nullptr;
  while (struct dirent* e = readdir(proc.get())) {
    if (!IsDecimal(e->d_name)) continue;
    long pid = strtol(e->d_name, nullptr, 10);
    uid_t owner;
    if (!ProcOwner(pid, &owner) || owner != user) continue;
    // A process whose environment cannot be read or lacks the variable is passed over, and the
    // search goes on to the next one.
    if (char* value = vlkc_read_runtime_dir_of_pid(pid)) return value;
  }
  return nullptr;
}

}  // namespace

char* vlkc_format_alloc(const char* format, ...) {
  va_list args;
  va_start(args, format);
  // A null buffer only measures; the list is consumed, so it is restarted for the real pass.
  // "/run/user/%d" with 1000 measures 14 and allocates 15.
  int len = vsnprintf(nullptr, 0, format, args);
  va_end(args);
  if (len < 0) return nullptr;
  char* text = static_cast<char*>(malloc(static_cast<size_t>(len) + 1));
  if (text == nullptr) return nullptr;
  va_start(args, format);
  vsnprintf(text, static_cast<size_t>(len) + 1, format, args);
  va_end(args);
  return text;
}

long vlkc_find_pid_by_exe(const char* path) {
  if (path == nullptr) return -1;
  base::DirPtr proc(opendir("/proc"));
  if (!proc) return -1;
  while (struct dirent* e = readdir(proc.get())) {
    std::string exe = std::string("/proc/") + e->d_name + "/exe";
    struct stat st;
    // stat follows the link, so only processes whose executable is a regular file are compared;
    // links that cannot be read are skipped below.
    if (stat(exe.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // One byte more than the longest target we compare, for the terminator.
    char target[kLinkMax + 1];
    ssize_t n = readlink(exe.c_str(), target, kLinkMax);
    if (n < 0) continue;
    target[n] = '\0';
    if (strcmp(target, path) != 0) continue;
    // "self" and other non-numeric names read as 0: not a process of its own.
    long pid = strtol(e->d_name, nullptr, 10);
    if (pid != 0) return pid;
  }
  return -1;
}

char* vlkc_read_runtime_dir_of_pid(long pid) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%ld/environ", pid);
  base::FilePtr env(fopen(path, "re"));
  if (!env) return nullptr;
  // sizeof counts the terminator, so prefix_len covers the name and its "=": in
  // "XDG_RUNTIME_DIR=/run/user/1000" the copied value starts 16 characters in.
  const size_t prefix_len = sizeof kRuntimeVar;  // the name and its "="
  char* entry = nullptr;
  size_t cap = 0;
  char* value = nullptr;
  ssize_t n;
  while ((n = getdelim(&entry, &cap, '\0', env.get())) > 0) {
    if (static_cast<size_t>(n) >= prefix_len && strncmp(entry, kRuntimeVar, prefix_len - 1) == 0 &&
        entry[prefix_len - 1] == '=') {
      value = strdup(entry + prefix_len);
      break;
    }
  }
  free(entry);
  return value;
}

char* vlkc_get_user_runtime_dir(void) {
  uid_t user = getuid();
  // Root skips its own environment and goes on to the process search; secure_getenv yields null in
  // set-user-ID runs.
  if (user != 0) {
    const char* env = secure_getenv(kRuntimeVar);
    if (env != nullptr && *env != '\0') return strdup(env);
  }

  long pid = vlkc_find_pid_by_exe(kTrayExe);
  if (pid > 0) {
    if (char* value = vlkc_read_runtime_dir_of_pid(pid)) return value;
  }

  pid = vlkc_find_pid_by_exe(kLauncherExe);
  if (pid > 0) {
    if (char* value = vlkc_read_runtime_dir_of_pid(pid)) return value;
    // A root caller adopts the launcher's owner as the user searched for below.
    uid_t owner;
    if (user == 0 && ProcOwner(pid, &owner)) user = owner;
  }

  // Root with no user found gets null, never root's own directory.
  if (user == 0) return nullptr;
  if (char* value = RuntimeDirOfUser(user)) return value;

  // The conventional per-user directory is the last resort, returned only when it exists as a
  // directory.
  base::CPtr<char, free> dir(vlkc_format_alloc("/run/user/%d", static_cast<int>(user)));
  if (dir == nullptr) return nullptr;
  struct stat st;
  if (stat(dir.get(), &st) == 0 && S_ISDIR(st.st_mode)) return dir.release();
  return nullptr;
}

char* vlkc_make_user_runtime_pathname(const char* name) {
  const base::CPtr<char, free> dir(vlkc_get_user_runtime_dir());
  if (dir == nullptr) return nullptr;
  return vlkc_format_alloc("%s/velkarin/%s", dir.get(), name != nullptr ? name : "");
}

char* vlkc_get_glimtab_ipc(void) {
  const base::CPtr<char, free> dir(vlkc_get_user_runtime_dir());
  if (dir == nullptr) return nullptr;
  return vlkc_format_alloc("ipc://%s/velkarin/%s", dir.get(), kTrayIpcFile);
}
