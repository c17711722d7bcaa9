/*
 * Printf-style formatting into std::string, plus splitting a text at a delimiter into a vector.
 * StringPrintf and StringAppendF gather their variadic arguments and hand them to StringAppendV.
 * StringAppendV formats first into a stack buffer, and only moves to heap buffers when that is too
 * small.
 */
#include "string_util.h"

#include <stdio.h>

#include <memory>
#include <new>

namespace base {
namespace {

constexpr int kStackBufferSize = 1024;
constexpr size_t kMaxBufferSize = 32 * 1024 * 1024;

}  // namespace

void StringAppendV(std::string* dst, const char* format, va_list args) {
  char stack_buf[kStackBufferSize];
  va_list copy;
  // vsnprintf consumes the va_list it is given, so each attempt formats from a fresh copy and
  // keeps args intact for the next try.
  va_copy(copy, args);
  int result = vsnprintf(stack_buf, sizeof stack_buf, format, copy);
  va_end(copy);
  if (result >= 0 && result < kStackBufferSize) {
    dst->append(stack_buf, static_cast<size_t>(result));
    return;
  }

  // Example: a 1,500-character result reports 1500 from the stack attempt, so the heap buffer
  // becomes 1,501 bytes, which leaves room for the terminator.
  size_t size = kStackBufferSize;
  for (;;) {
    // A negative report is a formatting error: try a larger buffer in case that was the cause.
    size = result < 0 ? size * 2 : static_cast<size_t>(result) + 1;
    // Past 32 MiB, or when allocation fails, dst is left exactly as it was.
    if (size > kMaxBufferSize) return;
    std::unique_ptr<char[]> buf(new (std::nothrow) char[size]());
    if (!buf) return;
    va_copy(copy, args);
    result = vsnprintf(buf.get(), size, format, copy);
    va_end(copy);
    if (result >= 0 && static_cast<size_t>(result) < size) {
      dst->append(buf.get(), static_cast<size_t>(result));
      return;
    }
  }
}

std::string StringPrintf(const char* format, ...) {
  std::string out;
  va_list args;
  va_start(args, format);
  StringAppendV(&out, format, args);
  va_end(args);
  return out;
}

void StringAppendF(std::string* dst, const char* format, ...) {
  va_list args;
  va_start(args, format);
  StringAppendV(dst, format, args);
  va_end(args);
}

std::vector<std::string> split(const std::string& text, char delim) {
  std::vector<std::string> pieces;
  split(text, delim, std::back_inserter(pieces));
  return pieces;
}

}  // namespace base
