/*
 * Replaces the wrapped logger entry point: nothing is written anywhere, and each message is
 * formatted into a string and passed to the check set by SetLogCheck, or dropped unformatted when
 * none is set.
 */
#include "log.h"

#include <cstdarg>
#include <cstdio>
#include <string>

namespace fuzz {
namespace {
LogCheck g_check = nullptr;
}  // namespace

void SetLogCheck(LogCheck check) { g_check = check; }

}  // namespace fuzz

extern "C" void __wrap_vlkc_write_logv(const char*, int, const char*, const char*, int,
                                       const char* format, ...) {
  if (fuzz::g_check == nullptr) return;
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  // The first pass only measures the message, and it uses up `args`, so the second pass needs the
  // copy taken before it.
  const int size = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  std::string message(size > 0 ? static_cast<std::size_t>(size) : 0, '\0');
  // Passing size + 1 leaves room for the terminating NUL that vsnprintf writes; std::string keeps
  // one past size().
  if (size > 0) std::vsnprintf(&message[0], message.size() + 1, format, again);
  va_end(again);
  fuzz::g_check(message.c_str());
}
