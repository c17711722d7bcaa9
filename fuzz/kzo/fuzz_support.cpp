// The protocol code logs through the suite's log writer; fuzzing keeps nothing of it unless a
// target asks for the lines, to compare two reads of the same bytes.
#include "fuzz_support.h"

#include <cstdarg>
#include <cstdio>

#include "vlkc_log.h"

namespace fuzz_support {
namespace {

bool capturing = false;
std::vector<std::string> lines;

}  // namespace

void CaptureLines() {
  capturing = true;
  lines.clear();
}

const std::vector<std::string>& Lines() { return lines; }

}  // namespace fuzz_support

extern "C" void vlkc_write_logv(const char*, int, const char*, const char*, int,
                                const char* format, ...) {
  if (!fuzz_support::capturing) return;
  char line[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof(line), format, args);
  va_end(args);
  fuzz_support::lines.emplace_back(line);
}
