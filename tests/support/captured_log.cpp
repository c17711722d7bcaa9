/*
 * Keeps every log call of the code under test in one process-wide list guarded by a mutex: the
 * wrapped writer formats and appends each line, and the readers copy the list under that lock
 * before searching or printing it.
 */
#include "support/captured_log.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace test_support {

namespace {

std::mutex log_mutex;
std::vector<LogLine> log_lines;

// Strips the directory and the last extension: "src/net/peer.cpp" gives "peer"; a path without '/'
// or '.' keeps that part whole, since npos + 1 wraps to 0 and a substr up to npos takes
// everything.
std::string BaseName(const std::string& path) {
  std::string name = path.substr(path.rfind('/') + 1);
  return name.substr(0, name.rfind('.'));
}

}  // namespace

std::vector<LogLine> LoggedLines() {
  std::lock_guard<std::mutex> lock(log_mutex);
  return log_lines;
}

void ClearLog() {
  std::lock_guard<std::mutex> lock(log_mutex);
  log_lines.clear();
}

bool Logged(int level, const std::string& source, const std::string& message) {
  for (const LogLine& l : LoggedLines()) {
    if (l.level == level && l.source == source && l.message == message) return true;
  }
  return false;
}

std::string LogText() {
  std::string text;
  for (const LogLine& l : LoggedLines()) {
    text += std::to_string(l.level) + " " + l.source + ": " + l.message + "\n";
  }
  return text;
}

}  // namespace test_support

extern "C" void __wrap_vlkc_write_logv(const char* /*module_name*/, int level,
                                       const char* source_path, const char* /*function_name*/,
                                       int /*line*/, const char* format, ...) {
  char buffer[4096];
  va_list args;
  va_start(args, format);
  // Messages longer than 4095 characters are cut short.
  std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  const std::string path = source_path != nullptr ? source_path : "";
  std::lock_guard<std::mutex> lock(test_support::log_mutex);
  test_support::log_lines.push_back({level, path, test_support::BaseName(path), buffer});
}
