// The suite's one UTC time text: read strictly, written back the same, whatever the host's time
// zone; pure functions, run on the host.
#include <gtest/gtest.h>

#include <stdint.h>
#include <stdlib.h>
#include <time.h>

#include <string>

#include "utc_time.h"

namespace {

TEST(UtcTime, TimesAreUtcAndRoundTrip) {
  struct {
    const char* text;
    int64_t seconds;  // -1: refused
  } cases[] = {
      {"1970-01-01T00:00:00Z", 0},          {"2000-02-29T12:00:00Z", 951825600},
      {"2038-01-19T03:14:08Z", 2147483648}, {"2100-02-29T00:00:00Z", -1},
      {"2026-13-01T00:00:00Z", -1},         {"2026-12-01T24:00:00Z", -1},
      {"2026-12-01 00:00:00Z", -1},         {"2026-12-01T00:00:00z", -1},
      {"1969-12-31T23:59:59Z", -1},         {"2030-02-30T00:00:00Z", -1},
      {"2030-01-01T00:00:00+01:00", -1},    {"2030-01-01T00:00:00", -1},
      {"2030-01-01T0a:00:00Z", -1},         {"2030-01-01T-1:00:00Z", -1},
  };
  for (const auto& c : cases) {
    int64_t seconds = 7;
    const bool ok = base::ParseUtcTime(c.text, seconds) == 0;
    EXPECT_EQ(ok, c.seconds >= 0) << c.text;
    if (ok) {
      EXPECT_EQ(seconds, c.seconds) << c.text;
      EXPECT_EQ(base::FormatUtcTime(seconds), c.text);
    } else {
      EXPECT_EQ(seconds, 7) << c.text;
      EXPECT_EQ(base::ParseUtcTime(c.text, seconds), -1) << c.text;
    }
  }
}

// The host's time zone shifts neither the text written nor the moment read.
TEST(UtcTime, TheHostTimeZoneChangesNothing) {
  const char* before = getenv("TZ");
  const std::string kept = before != nullptr ? before : "";
  ASSERT_EQ(setenv("TZ", "XST-9", 1), 0);
  tzset();
  int64_t seconds = 0;
  EXPECT_EQ(base::ParseUtcTime("2030-01-01T00:00:00Z", seconds), 0);
  EXPECT_EQ(seconds, 1893456000);
  EXPECT_EQ(base::FormatUtcTime(1893456000), "2030-01-01T00:00:00Z");
  if (before != nullptr) {
    setenv("TZ", kept.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

}  // namespace
