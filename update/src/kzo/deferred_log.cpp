#include "kzo/deferred_log.h"

#include <cstdarg>
#include <cstdio>

#include "vlkc_log.h"

namespace update::kzo {

void DeferredLog::Add(int level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  const int length = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  std::string line;
  if (length > 0) {
    line.resize(static_cast<size_t>(length) + 1);
    std::vsnprintf(&line[0], line.size(), format, again);
    line.resize(static_cast<size_t>(length));
  }
  va_end(again);
  lines_.emplace_back(level, std::move(line));
}

void DeferredLog::Flush() {
  for (const auto& [level, line] : lines_) VLKC_LOG(level, "%s", line.c_str());
  lines_.clear();
}

}  // namespace update::kzo
