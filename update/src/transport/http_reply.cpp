/*
 * Reads the facts the transports need from a reply header, each through http_header::Header; only
 * Content-Length is parsed here, leniently, by LeadingNumber.
 */
#include "transport/http_reply.h"

#include <limits>

#include "http_header.h"

namespace update::http_reply {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The first run of digits in `text`, at most the largest std::int32_t; 0 when there is none.
std::int32_t LeadingNumber(std::string_view text) {
  // The value is held in 64 bits and checked after each digit, so it cannot wrap: " 12abc" gives
  // 12, "x" gives 0, and ten nines stop at 2147483647 on the tenth digit.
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

int StatusCode(std::string_view header) { return http_header::Header(header).Status(); }

std::optional<std::string> Value(std::string_view header, std::string_view name) {
  const http_header::Header read(header);
  const auto value = read.First(name);
  if (!value) return std::nullopt;
  return std::string(*value);
}

std::int32_t ContentLength(std::string_view header) {
  const http_header::Header read(header);
  const auto value = read.First("Content-Length");
  return value ? LeadingNumber(*value) : 0;
}

}  // namespace update::http_reply
