#include "transport/http_reply.h"

#include "string_util.h"

#include <limits>

namespace update::http_reply {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Takes the first line off `rest` into `line`, without its line end ("\n" or "\r\n"); false when
// `rest` holds no more.
bool TakeLine(std::string_view& rest, std::string_view& line) {
  if (rest.empty()) return false;
  const std::size_t end = rest.find('\n');
  line = rest.substr(0, end);
  rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return true;
}

// The value of `line` when it is named `name`: the name is all that stands before the line's
// first colon, matched without regard to case; the value is what follows the colon, without
// the white space around it.
std::optional<std::string_view> NamedValue(std::string_view line, std::string_view name) {
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos || !base::EqualNoCase(line.substr(0, colon), name)) {
    return std::nullopt;
  }
  return base::Trimmed(line.substr(colon + 1));
}

// The first run of digits in `text`, at most the largest std::int32_t; 0 when there is none.
std::int32_t LeadingNumber(std::string_view text) {
  constexpr std::int64_t kMost = std::numeric_limits<std::int32_t>::max();
  std::size_t i = 0;
  while (i < text.size() && !IsDigit(text[i])) ++i;
  std::int64_t value = 0;
  for (; i < text.size() && IsDigit(text[i]); ++i) {
    value = value * 10 + (text[i] - '0');
    if (value > kMost) return static_cast<std::int32_t>(kMost);
  }
  return static_cast<std::int32_t>(value);
}

}  // namespace

int StatusCode(std::string_view header) {
  const std::string_view line = header.substr(0, header.find("\r\n"));
  if (line.compare(0, 5, "HTTP/") != 0) return -1;
  const std::size_t space = line.find(' ');
  if (space == std::string_view::npos || line.size() < space + 4) return -1;
  int code = 0;
  for (std::size_t i = space + 1; i < space + 4; ++i) {
    if (!IsDigit(line[i])) return -1;
    code = code * 10 + (line[i] - '0');
  }
  if (line.size() > space + 4 && line[space + 4] != ' ') return -1;
  return code;
}

std::optional<std::string> Value(std::string_view header, std::string_view name) {
  std::string_view rest = header;
  std::string_view line;
  TakeLine(rest, line);  // the status line, which names nothing
  // The empty line ends the header.
  while (TakeLine(rest, line) && !line.empty()) {
    if (const auto value = NamedValue(line, name)) return std::string(*value);
  }
  return std::nullopt;
}

std::int32_t ContentLength(std::string_view header) {
  std::string_view rest = header;
  std::string_view line;
  while (TakeLine(rest, line)) {
    if (const auto value = NamedValue(line, "Content-Length")) return LeadingNumber(*value);
  }
  return 0;
}

}  // namespace update::http_reply
