// Stand-in for the log writer while it is not in this branch yet: writes lines of the same shape
// to the same file. Weak, so the real writer replaces it as soon as it is linked.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "vlkc_log.h"

namespace {
std::string g_path;
}

extern "C" {

__attribute__((weak)) void vlkc_set_root_log_file(const char* name) {
  g_path = std::string("/var/log/velkarin/") + name;
}

__attribute__((weak)) void vlkc_set_log_module(uint64_t) {}

__attribute__((weak)) void vlkc_write_logv(const char* module_name, int level,
                                           const char* source_path, const char*, int line,
                                           const char* format, ...) {
  char message[4096];
  va_list args;
  va_start(args, format);
  std::vsnprintf(message, sizeof message, format, args);
  va_end(args);
  std::string source = source_path;
  source = source.substr(source.rfind('/') + 1);
  source = source.substr(0, source.rfind('.'));
  const char* level_name = level == 3 ? "EROR" : level == 4 ? "WARN" : level == 7 ? "DEBG" : "INFO";
  FILE* out = std::fopen(g_path.c_str(), "a");
  if (out == nullptr) return;
  size_t len = std::strlen(message);
  std::fprintf(out, "[%s:%s] %s:%d %s%s", *module_name ? module_name : "update", level_name,
               source.c_str(), line, message, len > 0 && message[len - 1] == '\n' ? "" : "\n");
  std::fclose(out);
}
}
