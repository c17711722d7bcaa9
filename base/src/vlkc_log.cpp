// The log writer: the filter driven by the shared state file, the line format and rotation.
#include "vlkc_log.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>

#include "file_util.h"
#include "unique_fd.h"
#include "vlkc_log_text.h"
#include "vlkc_shm.h"

namespace {

constexpr size_t kPathSize = 1024;
constexpr size_t kMessageSize = 4096;
constexpr size_t kSourceNameMax = 63;
constexpr off_t kRotateAbove = 49999999;
constexpr uint64_t kBypassModules = 0x308;  // epctrl, sslvpn, ipsecvpn
constexpr int kLevelNeverWritten = 8;
constexpr mode_t kLogDirMode = 0751;
// Readable by the suite's programs and their users, written by this one alone.
constexpr mode_t kLogFileMode = 0644;
constexpr const char kSupportDir[] = "/var/log/velkarin";
constexpr const char kDefaultLogName[] = "vlkc.log";

char g_log_path[kPathSize];
// Guards g_log_path against the default being set while a line is written on another thread.
std::mutex g_path_mutex;
// Two threads that both see the file past its limit must not both rotate: the second would
// push the fresh file over the first generation and lose it.
std::mutex g_rotate_mutex;
std::atomic<uint64_t> g_module{0};
std::atomic<int> g_console{0};

// Stores path, cut to the buffer; the caller holds g_path_mutex.
void StorePathLocked(const std::string& path) {
  size_t n = path.size() < kPathSize - 1 ? path.size() : kPathSize - 1;
  memcpy(g_log_path, path.data(), n);
  g_log_path[n] = '\0';
}

void SetPath(const std::string& path) {
  std::lock_guard<std::mutex> lock(g_path_mutex);
  StorePathLocked(path);
}

// Says on standard error, once per process, why the log was not written where it was asked to
// be: a line lost that way must not go unnoticed, and a line per lost line would flood the console.
std::atomic<bool> g_refusal_said{false};

void SayRefused(const std::string& path, const char* why) {
  if (g_refusal_said.exchange(true)) return;
  fprintf(stderr, "Refused to log to %s: %s\n", path.c_str(), why);
}

// The same, once per process, for a line the system did not take (no descriptor left, a full
// disk, a file past the size limit).
std::atomic<bool> g_failure_said{false};

void SayFailed(const std::string& path, int error) {
  if (g_failure_said.exchange(true)) return;
  fprintf(stderr, "Failed to write to log %s: %s\n", path.c_str(), strerror(error));
}

// The folder that holds the log, opened without following a link at its last component, when it
// is a directory that belongs to this process's user. Whoever else may create or swap the name
// (the member of a group that can write /var/log, say) would otherwise choose which folder root
// changes the mode of and writes into.
base::UniqueFd OpenLogDir(std::string dir) {
  // A trailing slash would make the open follow a link after all.
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  base::UniqueFd fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.ok()) {
    if (errno == ELOOP || errno == ENOTDIR) {
      SayRefused(dir, "not a directory (a symbolic link?)");
    } else {
      SayFailed(dir, errno);
    }
    return fd;
  }
  struct stat st;
  if (fstat(fd.get(), &st) != 0 || st.st_uid != geteuid()) {
    SayRefused(dir, "owned by another user");
    fd.Reset();
  }
  return fd;
}

// What a foreign log folder was moved aside to, empty when none was.
char g_log_dir_aside[kPathSize];

void PrepareLogDir(const char* dir) {
  // Whoever may write /var/log (the members of a group such as adm) could otherwise plant a
  // folder or a link at the name and keep root from logging for good: root takes the name back
  // as it does its work area, keeping what it displaced aside for whoever looks into it. That
  // happens once per start; a folder swapped later in the run is refused line by line.
  if (geteuid() == 0) {
    std::string path(dir);
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    (void)file_claim_dir(path.c_str(), kLogDirMode, g_log_dir_aside, sizeof g_log_dir_aside);
    return;
  }
  // Results ignored: a folder that cannot be made or set up shows when a line is written.
  (void)mkdir(dir, kLogDirMode);
  base::UniqueFd fd = OpenLogDir(dir);
  if (fd.ok()) (void)fchmod(fd.get(), kLogDirMode);
}

const char* ModuleName(uint64_t module) {
  switch (module) {
    case 1: return "scheduler";
    case 2: return "antivirus";
    case 4: return "VulScan";
    case 8: return "epctrl";
    case 16: return "update";
    case 64: return "confighandler";
    case 256: return "sslvpn";
    case 512: return "ipsecvpn";
    default: return "velkarin";
  }
}

const char* LevelName(int level) {
  switch (level) {
    case 3: return "EROR";
    case 4: return "WARN";
    case 7: return "DEBG";
    default: return "INFO";
  }
}

// The file's base name without its last extension; "unknown" for no path.
std::string SourceName(const char* source_path) {
  if (source_path == nullptr || *source_path == '\0') return "unknown";
  const char* slash = strrchr(source_path, '/');
  std::string name(slash != nullptr ? slash + 1 : source_path);
  if (name.size() > kSourceNameMax) name.resize(kSourceNameMax);
  size_t dot = name.rfind('.');
  if (dot != std::string::npos) name.resize(dot);
  return name;
}

// Seconds and milliseconds come from one reading: taken from two, a line written just as a
// second ends reads the old second with the new milliseconds, up to 999 ms before the line
// written before it.
std::string TimePrefix() {
  struct timespec now = {};
  // This clock cannot fail to be read; were it to, the line would read the epoch.
  (void)clock_gettime(CLOCK_REALTIME, &now);
  struct tm tm;
  localtime_r(&now.tv_sec, &tm);
  char date[64];
  strftime(date, sizeof date, "%Y%m%d %T", &tm);
  char prefix[128];
  snprintf(prefix, sizeof prefix, "%s.%03d TZ=%+05ld ", date,
           static_cast<int>(now.tv_nsec / 1000000), static_cast<long>(tm.tm_gmtoff / 36));
  return prefix;
}

// The log path, setting the default on first use.
std::string LogPath() {
  std::lock_guard<std::mutex> lock(g_path_mutex);
  if (g_log_path[0] == '\0') {
    char dir[kPathSize];
    vlkc_get_support_dir(dir, sizeof dir);
    PrepareLogDir(dir);
    StorePathLocked(std::string(dir) + "/" + kDefaultLogName);
  }
  return g_log_path;
}

bool IsRegularFile(int dir, const std::string& name) {
  struct stat st;
  return fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

// Generation name "<name>.<n>", or empty when the whole path would not fit the path buffer.
std::string Generation(const std::string& path, const std::string& name, int n) {
  const std::string suffix = "." + std::to_string(n);
  return path.size() + suffix.size() > kPathSize - 1 ? std::string() : name + suffix;
}

// Keeps at most two older generations; a rotation that cannot complete deletes the current file
// rather than let it grow without bound. Every step works on names in the folder checked when
// the line was written, so that a folder swapped meanwhile cannot redirect it.
void RotateIfFull(int dir, const std::string& path, const std::string& name) {
  std::lock_guard<std::mutex> lock(g_rotate_mutex);
  struct stat st;
  if (fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
      st.st_size <= kRotateAbove) {
    return;
  }
  const std::string second = Generation(path, name, 2);
  const std::string first = Generation(path, name, 1);
  const bool rotated =
      !second.empty() && !first.empty() &&
      (!IsRegularFile(dir, second) || unlinkat(dir, second.c_str(), 0) == 0) &&
      (!IsRegularFile(dir, first) || renameat(dir, first.c_str(), dir, second.c_str()) == 0) &&
      renameat(dir, name.c_str(), dir, first.c_str()) == 0;
  if (!rotated) unlinkat(dir, name.c_str(), 0);
}

// The log file in its folder, created with kLogFileMode when missing. A link, anything but a
// regular file, or a file of another user is refused: root would write where they chose.
base::UniqueFd OpenLogFile(int dir, const std::string& path, const std::string& name) {
  base::UniqueFd fd(openat(dir, name.c_str(),
                           O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC,
                           kLogFileMode));
  if (!fd.ok()) {
    if (errno == ELOOP) {
      SayRefused(path, "a symbolic link");
    } else {
      SayFailed(path, errno);
    }
    return fd;
  }
  struct stat st;
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
    SayRefused(path, "not a regular file of this user");
    fd.Reset();
    return fd;
  }
  // A file that an earlier run made under a permissive umask would let anyone forge lines.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    (void)fchmod(fd.get(), st.st_mode & 07777 & ~static_cast<mode_t>(S_IWGRP | S_IWOTH));
  }
  return fd;
}

// The log's folder and file, held open from one line to the next, so that a process that has
// run out of descriptors (while it tries a name with a thousand addresses, say) still writes its
// lines. Before each line the path must still name what is held, as the writer's own: a folder
// or file removed, renamed (by a rotation too), swapped for a link or given to another user is
// let go and opened again with every check of OpenLogDir and OpenLogFile. Nothing releases it:
// it is the process's own to the end, destroyed by no exit handler.
struct HeldLog {
  std::mutex mutex;  // one line at a time, so that what is held does not change under a writer
  std::string path;  // what dir and file were opened for
  base::UniqueFd dir;
  base::UniqueFd file;
};

HeldLog& Held() {
  static HeldLog& held = *new HeldLog;
  return held;
}

// Whether `fd` is the entry that `st` describes: a descriptor that something else closed behind
// the writer's back, its number since given to another file, is not.
bool IsEntry(int fd, const struct stat& st) {
  struct stat held;
  return fd >= 0 && fstat(fd, &held) == 0 && held.st_dev == st.st_dev &&
         held.st_ino == st.st_ino;
}

bool StillDir(const base::UniqueFd& dir, const std::string& dir_path) {
  struct stat st;
  return dir.ok() && fstatat(AT_FDCWD, dir_path.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISDIR(st.st_mode) && st.st_uid == geteuid() && IsEntry(dir.get(), st);
}

// A file that others may write is opened again, so that OpenLogFile takes that right away.
bool StillFile(const base::UniqueFd& file, int dir, const std::string& name) {
  struct stat st;
  return file.ok() && fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISREG(st.st_mode) && st.st_uid == geteuid() &&
         (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 && IsEntry(file.get(), st);
}

// Appends the whole line with one write, so that concurrent writers never interleave within it,
// then rotates the file when that write took it past its limit. A descriptor let go is closed
// before its successor is opened, so that the one freed is there to be taken.
void AppendLine(const std::string& path, const std::string& line) {
  const size_t slash = path.rfind('/');
  const std::string dir_path =
      slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.empty()) return;
  HeldLog& held = Held();
  std::lock_guard<std::mutex> lock(held.mutex);
  if (held.path != path || !StillDir(held.dir, dir_path)) {
    held.file.Reset();
    held.dir.Reset();
    held.path = path;
    held.dir = OpenLogDir(dir_path);
    if (!held.dir.ok()) return;
  }
  if (!StillFile(held.file, held.dir.get(), name)) {
    held.file.Reset();
    held.file = OpenLogFile(held.dir.get(), path, name);
    if (!held.file.ok()) return;
  }
  ssize_t n;
  do {
    n = write(held.file.get(), line.data(), line.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    SayFailed(path, errno);
  } else if (static_cast<size_t>(n) < line.size()) {
    SayFailed(path, ENOSPC);
  }
  // A rotation renames the held file: the next line finds the name free and makes it anew.
  if (n > 0) RotateIfFull(held.dir.get(), path, name);
}

void FormatMessage(char* buf, const char* format, va_list args) {
  memset(buf, 0, kMessageSize);
  if (format != nullptr) vsnprintf(buf, kMessageSize - 1, format, args);
}

}  // namespace

void vlkc_write_logv(const char* module_name, int level, const char* source_path,
                     const char* function_name, int line, const char* format, ...) {
  char message[kMessageSize];
  va_list args;
  va_start(args, format);
  FormatMessage(message, format, args);
  va_end(args);
  vlkc_write_logc(module_name, level, source_path, function_name, line, message);
}

void vlkc_write_log(const char* module_name, int level, const char* format, va_list args) {
  char message[kMessageSize];
  FormatMessage(message, format, args);
  vlkc_write_logc(module_name, level, "", nullptr, 0, message);
}

void vlkc_write_logc(const char* module_name, int level, const char* source_path,
                     const char* /*function_name*/, int line, const char* message) {
  if (level >= kLevelNeverWritten) return;
  const uint64_t module = g_module.load(std::memory_order_relaxed);
  if ((module & kBypassModules) == 0) {
    const vlkc_shm_t* shm = vlkc_get_shm();
    if (shm == nullptr) return;
    if ((shm->log_modules & module) == 0) return;
    if (vlkc_get_log_level() < level) return;
  }
  vlkc_write_log_line(module_name, level, source_path, line, message);
}

void vlkc_write_log_line(const char* module_name, int level, const char* source_path, int line,
                         const char* message) {
  const char* module = module_name != nullptr && *module_name != '\0'
                           ? module_name
                           : ModuleName(g_module.load(std::memory_order_relaxed));
  const std::string path = LogPath();
  if (message == nullptr) message = "";
  size_t message_len = strlen(message);
  // The line ends where the writer ends it: a message's own last line break would double it.
  if (message_len > 0 && message[message_len - 1] == '\n') --message_len;

  std::string text = TimePrefix();
  text += '[';
  text += module;
  text += ':';
  text += LevelName(level);
  text += "] ";
  text += SourceName(source_path);
  text += ':';
  text += std::to_string(line);
  text += ' ';
  // Whatever the message holds, the line stays one line of plain text (vlkc_log_text.h).
  base::AppendLogText(text, message, message_len);
  text += '\n';

  if (!path.empty()) AppendLine(path, text);

  if (g_console.load(std::memory_order_relaxed) != 0) {
    // A console that refuses a line has gone (its reader closed a pipe or socket): echo stops
    // for good rather than fail on every later line; the log file goes on.
    if (fwrite(text.data(), 1, text.size(), stdout) != text.size() || fflush(stdout) != 0)
      g_console.store(0, std::memory_order_relaxed);
  }
}

void vlkc_set_root_log_file(const char* name) {
  std::string dir = std::string(kSupportDir) + "/";
  SetPath(dir + (name != nullptr ? name : ""));
  PrepareLogDir(dir.c_str());
}

void vlkc_set_log_file(const char* name) {
  char dir[kPathSize];
  vlkc_get_support_dir(dir, sizeof dir);
  std::string with_slash = std::string(dir) + "/";
  SetPath(with_slash + (name != nullptr ? name : ""));
  PrepareLogDir(with_slash.c_str());
}

void vlkc_set_full_log_file(const char* path) { SetPath(path != nullptr ? path : ""); }

const char* vlkc_get_log_file(void) { return g_log_path; }

const char* vlkc_get_log_dir_aside(void) { return g_log_dir_aside; }

void vlkc_set_log_module(uint64_t module) { g_module.store(module, std::memory_order_relaxed); }

void vlkc_set_log_to_console(int on) { g_console.store(on, std::memory_order_relaxed); }

int vlkc_get_log_level(void) {
  const vlkc_shm_t* shm = vlkc_get_shm();
  return shm != nullptr ? shm->log_level : 6;
}

int vlkc_get_support_dir(char* buf, int size) {
  // A negative size is refused too: read as unsigned it would pass as a huge buffer.
  if (size < 22) return -1;
  memcpy(buf, kSupportDir, sizeof kSupportDir);
  return 0;
}
