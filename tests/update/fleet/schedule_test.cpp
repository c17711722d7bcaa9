// The decisions of schedule.h on fixed times and fixed draws: what a Retry-After value asks for,
// how far it is believed, the back-off without one, when a wait is slept out within the run,
// and each machine's share of the start window.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fleet/schedule.h"

namespace {

using update::schedule::Seconds;
namespace schedule = update::schedule;

// 2026-12-13T09:30:12Z
constexpr Seconds kNow = 1797154212;

schedule::Random Fixed(std::uint64_t value) {
  return [value](std::uint64_t bound) { return std::min(value, bound); };
}
schedule::Random Lowest() { return Fixed(0); }
schedule::Random Highest() { return Fixed(~std::uint64_t{0}); }

TEST(Schedule, RetryAfterValues) {
  struct Case {
    const char* value;
    std::optional<Seconds> delay;
  };
  const Case cases[] = {
      {"3600", 3600},
      {"  120 ", 120},
      {"0", 0},
      {"99999999999999999999", 2147483647},  // saturates, never wraps
      {"Sun, 13 Dec 2026 11:30:12 GMT", 7200},
      {"Sunday, 13-Dec-26 10:30:12 GMT", 3600},
      {"Sun Dec 13 09:31:12 2026", 60},
      {"Sat, 12 Dec 2026 09:30:12 GMT", 0},  // in the past: now
      {"", std::nullopt},
      {"-5", std::nullopt},
      {"1.5", std::nullopt},
      {"soon", std::nullopt},
      {"Sun, 13 Dec 2026 11:30:12 UTC", std::nullopt},
      {"Sun, 13 Dec 2026 11:30:12 GMT trailing", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(schedule::ParseRetryAfter(c.value, kNow), c.delay) << "'" << c.value << "'";
  }
}

TEST(Schedule, RetryAfterIsCappedLowerOverPlainHttp) {
  EXPECT_EQ(schedule::CapRetryAfter(3600, false), 3600);
  EXPECT_EQ(schedule::CapRetryAfter(90000, false), 86400);
  EXPECT_EQ(schedule::CapRetryAfter(3599, true), 3599);
  EXPECT_EQ(schedule::CapRetryAfter(3601, true), 3600);
  EXPECT_EQ(schedule::CapRetryAfter(86400, true), 3600);
}

TEST(Schedule, BackoffGrowsWithFailuresInARowWithinItsBounds) {
  // The ceiling doubles from 2 minutes with each request to wait in a row, up to the hour.
  const Seconds ceilings[] = {120, 240, 480, 960, 1920, 3600, 3600, 3600};
  for (unsigned failures = 1; failures <= 8; ++failures) {
    SCOPED_TRACE(failures);
    EXPECT_EQ(schedule::Backoff(failures, Lowest()), 60);
    EXPECT_EQ(schedule::Backoff(failures, Highest()), ceilings[failures - 1]);
  }
  EXPECT_EQ(schedule::Backoff(1000, Highest()), 3600);
  // The draw asked for spans exactly the interval: full jitter.
  std::vector<std::uint64_t> bounds;
  schedule::Backoff(3, [&bounds](std::uint64_t bound) {
    bounds.push_back(bound);
    return 0;
  });
  EXPECT_EQ(bounds, std::vector<std::uint64_t>{420});
}

TEST(Schedule, ShortWaitsAreSleptOutWithinTheRun) {
  struct Case {
    std::optional<const char*> retry_after;
    bool plain;
    unsigned failures;
    int tries;
    schedule::Random random;
    Seconds wait;
    bool in_run;
    Seconds sleep;
  };
  const Case cases[] = {
      // Retry-After up to ten minutes: slept out, plus the jitter's draw.
      {"600", false, 1, 1, Highest(), 600, true, 630},
      {"1", true, 1, 3, Lowest(), 1, true, 1},
      // A longer one, or the run's fourth try: kept as the server's "not before" time.
      {"601", false, 1, 1, Lowest(), 601, false, 0},
      {"1", true, 1, 4, Lowest(), 1, false, 0},
      {"3600", false, 1, 1, Lowest(), 3600, false, 0},
      // Over plain HTTP a day is believed as an hour; over TLS as a day.
      {"86400", true, 1, 1, Lowest(), 3600, false, 0},
      {"999999", false, 1, 1, Lowest(), 86400, false, 0},
      // No Retry-After, or one that does not parse: the back-off's draw decides.
      {std::nullopt, false, 1, 1, Highest(), 120, true, 150},
      {"soon", false, 4, 1, Highest(), 960, false, 0},
      {std::nullopt, true, 9, 1, Lowest(), 60, true, 60},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.retry_after.value_or("(none)")) + " tries " +
                 std::to_string(c.tries));
    std::optional<std::string_view> value;
    if (c.retry_after) value = *c.retry_after;
    const auto d = schedule::OnAskedToWait(value, c.plain, c.failures, c.tries, kNow, c.random);
    EXPECT_EQ(d.wait, c.wait);
    EXPECT_EQ(d.not_before, kNow + c.wait);
    EXPECT_EQ(d.in_run, c.in_run);
    EXPECT_EQ(d.sleep, c.sleep);
  }
}

TEST(Schedule, StartShareIsFixedPerMachineAndSpreadOverTheWindow) {
  constexpr Seconds kWindow = 3600;
  EXPECT_EQ(schedule::StartShare("machine-a", 0), 0);
  EXPECT_EQ(schedule::StartShare("machine-a", kWindow), schedule::StartShare("machine-a", kWindow));
  // 10,000 machines over the hour's sixty minutes: each minute gets close to its 1/60.
  std::vector<int> per_minute(60, 0);
  std::set<Seconds> distinct;
  for (int i = 0; i < 10000; ++i) {
    const Seconds share = schedule::StartShare("machine-" + std::to_string(i), kWindow);
    ASSERT_GE(share, 0);
    ASSERT_LT(share, kWindow);
    ++per_minute[static_cast<std::size_t>(share / 60)];
    distinct.insert(share);
  }
  EXPECT_GT(distinct.size(), 3000u);
  for (int n : per_minute) {
    EXPECT_GT(n, 100);  // expected 167 each; a fixed share for all would leave 59 minutes empty
    EXPECT_LT(n, 240);
  }
}

}  // namespace
