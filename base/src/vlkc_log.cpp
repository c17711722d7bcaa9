// The log writer: the filter driven by the shared state file, the line format and rotation.
#include "vlkc_log.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>

#include "unique_fd.h"
#include "vlkc_shm.h"

namespace {

constexpr size_t kPathSize = 1024;
constexpr size_t kMessageSize = 4096;
constexpr size_t kSourceNameMax = 63;
constexpr off_t kRotateAbove = 49999999;
constexpr uint64_t kBypassModules = 0x308;  // epctrl, sslvpn, ipsecvpn
constexpr int kLevelNeverWritten = 8;
constexpr mode_t kLogDirMode = 0751;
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

void PrepareLogDir(const char* dir) {
  struct stat st;
  if (stat(dir, &st) != 0) (void)mkdir(dir, kLogDirMode);
  (void)chmod(dir, kLogDirMode);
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

std::string TimePrefix() {
  time_t now = time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
  char date[64];
  strftime(date, sizeof date, "%Y%m%d %T", &tm);
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  char prefix[128];
  snprintf(prefix, sizeof prefix, "%s.%03d TZ=%+05ld ", date, static_cast<int>(tv.tv_usec / 1000),
           static_cast<long>(tm.tm_gmtoff / 36));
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

bool IsRegularFile(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Generation name "<path>.<n>", or empty when it would not fit the path buffer.
std::string Generation(const std::string& path, int n) {
  std::string name = path + "." + std::to_string(n);
  return name.size() > kPathSize - 1 ? std::string() : name;
}

// Keeps at most two older generations; a rotation that cannot complete deletes the current file
// rather than let it grow without bound.
void RotateIfFull(const std::string& path) {
  std::lock_guard<std::mutex> lock(g_rotate_mutex);
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= kRotateAbove) return;

  std::string second = Generation(path, 2);
  if (second.empty()) {
    unlink(path.c_str());
    return;
  }
  if (IsRegularFile(second) && unlink(second.c_str()) != 0) {
    unlink(path.c_str());
    return;
  }
  std::string first = Generation(path, 1);
  if (first.empty()) {
    unlink(path.c_str());
    return;
  }
  if (IsRegularFile(first) && rename(first.c_str(), second.c_str()) != 0) {
    unlink(path.c_str());
    return;
  }
  if (rename(path.c_str(), first.c_str()) != 0) unlink(path.c_str());
}

// Appends the whole line with one write, so that concurrent writers never interleave within it.
ssize_t AppendLine(const std::string& path, const std::string& line) {
  base::UniqueFd fd(open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
  if (!fd.ok()) return -1;
  ssize_t n;
  do {
    n = write(fd.get(), line.data(), line.size());
  } while (n < 0 && errno == EINTR);
  return n;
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
  const size_t message_len = strlen(message);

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
  text.append(message, message_len);
  if (message_len == 0 || message[message_len - 1] != '\n') text += '\n';

  if (AppendLine(path, text) > 0 && !path.empty()) RotateIfFull(path);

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
