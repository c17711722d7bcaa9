/*
 * Reads a process's /proc stat text whole into a bounded buffer and takes its start time out of
 * it. ProcessStartTime does the reading and hands the text to StatStartTime, which only parses, so
 * the parser can be given any text.
 */
#include "component/process_start.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <string>

#include "unique_fd.h"

namespace update::component {

namespace {

// Fields after the command name: the state is field 3, the start time field 22.
constexpr int kFieldsBeforeStart = 22 - 3;

// A stat text is one line of a few hundred bytes; more than this is no stat text.
constexpr std::size_t kMaxStatSize = 4096;

}  // namespace

std::optional<std::uint64_t> StatStartTime(std::string_view stat) {
  const std::size_t close = stat.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = stat.substr(close + 1);
  // Each pass takes one space-led field after the ')': pass 0 is field 3, the state, so pass 19 is
  // field 22 and returns; a text with fewer fields runs short and gives nullopt.
  for (int field = 0; field <= kFieldsBeforeStart; ++field) {
    if (rest.empty() || rest.front() != ' ') return std::nullopt;
    rest.remove_prefix(1);
    const std::size_t end = std::min(rest.find_first_of(" \n"), rest.size());
    const std::string_view value = rest.substr(0, end);
    if (value.empty()) return std::nullopt;
    if (field == kFieldsBeforeStart) {
      std::uint64_t ticks = 0;
      for (char c : value) {
        if (c < '0' || c > '9') return std::nullopt;
        const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        // Refuses a value that would pass 2^64 - 1 instead of wrapping.
        if (ticks > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
        ticks = ticks * 10 + digit;
      }
      return ticks;
    }
    rest.remove_prefix(end);
  }
  return std::nullopt;
}

std::optional<std::uint64_t> ProcessStartTime(int pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  base::UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.ok()) return std::nullopt;
  std::string text(kMaxStatSize, '\0');
  std::size_t size = 0;
  for (;;) {
    const ssize_t n = read(fd.get(), &text[size], text.size() - size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    size += static_cast<std::size_t>(n);
    // A full buffer may be a cut text, so it gives nullopt rather than a start time.
    if (size == text.size()) return std::nullopt;
  }
  text.resize(size);
  return StatStartTime(text);
}

}  // namespace update::component
