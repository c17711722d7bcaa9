/*
 * Converts between seconds since the epoch and the suite's UTC text without consulting the time
 * zone. ParseUtcTime checks the fixed layout and calendar ranges, then counts days arithmetically.
 * FormatUtcTime breaks the moment down with gmtime_r.
 */
#include "utc_time.h"

#include <time.h>

namespace base {
namespace {

// The value of `width` decimal digits at `at`, or -1 when one of them is no digit.
int Field(std::string_view text, size_t at, size_t width) {
  // The caller's length check guarantees all width characters are present.
  int value = 0;
  for (char c : text.substr(at, width)) {
    if (c < '0' || c > '9') return -1;
    value = value * 10 + (c - '0');
  }
  return value;
}

}  // namespace

int ParseUtcTime(std::string_view text, int64_t& seconds) {
  if (text.size() != 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' ||
      text[13] != ':' || text[16] != ':' || text[19] != 'Z') {
    return -1;
  }
  const int year = Field(text, 0, 4);
  const int month = Field(text, 5, 2);
  const int day = Field(text, 8, 2);
  const int hour = Field(text, 11, 2);
  const int minute = Field(text, 14, 2);
  const int second = Field(text, 17, 2);
  // A field holding a non-digit reads as -1 and fails these ranges.
  if (year < 1970 || month < 1 || month > 12 || day < 1 || hour < 0 || hour > 23 ||
      minute < 0 || minute > 59 || second < 0 || second > 59) {
    return -1;
  }
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  const int month_days = kDays[month - 1] + (month == 2 && leap ? 1 : 0);
  if (day > month_days) return -1;
  // Days from the civil date (Howard Hinnant's algorithm).
  const int y = year - (month <= 2 ? 1 : 0);
  const int era = y / 400;
  const int yoe = y - era * 400;
  const int doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  const int64_t days = int64_t{era} * 146097 + doe - 719468;
  seconds = days * 86400 + hour * 3600 + minute * 60 + second;
  return 0;
}

std::string FormatUtcTime(int64_t seconds) {
  const time_t t = static_cast<time_t>(seconds);
  struct tm tm {};
  if (gmtime_r(&t, &tm) == nullptr) return "?";
  char text[32];
  if (strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm) == 0) return "?";
  return text;
}

}  // namespace base
