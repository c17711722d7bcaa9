/*
 * Formats each line into its own string as it is added, so the caller's arguments need not outlive
 * the call, and Flush later writes the kept lines through the log library in the order they came.
 */
#include "kzo/deferred_log.h"

#include <cstdarg>
#include <cstdio>
#include <utility>

#include "vlkc_log.h"

namespace update::kzo {

void DeferredLog::Add(const char* source, const char* function, int line, int level,
                      const char* format, ...) {
  va_list args;
  va_start(args, format);
  // A va_list is used up by one vsnprintf, so a copy is kept for the second pass.
  va_list again;
  va_copy(again, args);
  const int length = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  std::string text;
  if (length > 0) {
    // One byte more for the terminator vsnprintf writes; it is dropped again below.
    text.resize(static_cast<size_t>(length) + 1);
    std::vsnprintf(&text[0], text.size(), format, again);
    text.resize(static_cast<size_t>(length));
  }
  va_end(again);
  lines_.push_back(Line{source, function, line, level, std::move(text)});
}

void DeferredLog::Flush() {
  for (const Line& l : lines_) {
    vlkc_write_logv("", l.level, l.source, l.function, l.line, "%s", l.text.c_str());
  }
  lines_.clear();
}

}  // namespace update::kzo
