// The bounds on the read of a response, on a clock of the test's own: a reply's arrivals are
// played to the watch in time order, with a check at every moment the watch asks for one, as
// the transports' read loop does; the test sees which bound ends the read, and when.
#include "transport/read_limits.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "error.h"
#include "transport/legacy_downloader.h"
#include "transport/reply_excerpt.h"

namespace {

using update::ReadBound;
using update::ReadLimits;
using update::ReadWatch;
using Clock = ReadWatch::Clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr std::uint64_t kKiB = 1024;

// At `at` after the read's start, `bytes` of the reply arrive; a header event says the reply's
// header is complete with the package's size.
struct Event {
  milliseconds at;
  std::uint64_t bytes;
  bool header = false;
  std::uint64_t size = 0;
};

Event Header(milliseconds at, std::uint64_t size) { return {at, 0, true, size}; }

// `bytes` every `every` from `from` up to `until` (exclusive).
std::vector<Event> Steady(milliseconds from, milliseconds until, milliseconds every,
                          std::uint64_t bytes) {
  std::vector<Event> events;
  for (milliseconds t = from; t < until; t += every) events.push_back({t, bytes});
  return events;
}

struct Outcome {
  ReadBound bound = ReadBound::kNone;
  milliseconds at{0};  // after the read's start
};

// Plays `events` (in time order) to a watch and checks at every moment it names, until a bound
// breaks, the whole package is in or `end` is reached.
Outcome Play(const ReadLimits& limits, const std::vector<Event>& events, milliseconds end) {
  const Clock::time_point start{};
  ReadWatch watch(limits, start);
  std::size_t next = 0;
  for (;;) {
    const Clock::time_point check = watch.NextCheck();
    if (next < events.size() && start + events[next].at < check) {
      const Event& e = events[next++];
      if (e.header) {
        watch.HeaderArrived(0, e.size, start + e.at);
      } else {
        watch.Arrived(e.bytes, start + e.at);
      }
      if (watch.header_done() && watch.received() == watch.announced()) return {};
      continue;
    }
    if (check - start > end) return {};
    const ReadBound bound = watch.Check(check);
    if (bound != ReadBound::kNone) {
      return {bound, std::chrono::duration_cast<milliseconds>(check - start)};
    }
  }
}

std::vector<Event> Join(std::vector<std::vector<Event>> parts) {
  std::vector<Event> all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  std::stable_sort(all.begin(), all.end(),
                   [](const Event& a, const Event& b) { return a.at < b.at; });
  return all;
}

struct Case {
  const char* name;
  std::vector<Event> events;
  ReadBound bound;
  milliseconds at;  // when the bound breaks
};

// Plays each case up to `end`.
template <std::size_t N>
void ExpectOutcomes(const ReadLimits& limits, const Case (&cases)[N], milliseconds end) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome o = Play(limits, c.events, end);
    EXPECT_EQ(o.bound, c.bound);
    if (c.bound != ReadBound::kNone) {
      EXPECT_EQ(o.at, c.at);
    }
  }
}

TEST(ReadWatch, EachBoundBreaksWhenItShould) {
  // The defaults: 60 s for the header, 60 s without a byte, 8 KiB/s over every 60 s.
  const ReadLimits limits;
  const std::uint64_t big = 60 * 1024 * kKiB;
  const Case cases[] = {
      {"no header within 60 s", {{milliseconds(1000), 10}}, ReadBound::kHeader, seconds(60)},
      {"a header late by a little", {Header(seconds(61), big)}, ReadBound::kHeader, seconds(60)},
      // 2 Mbit/s for the whole package: about four minutes, no bound.
      {"a slow honest link finishes",
       Join({{Header(milliseconds(500), big)},
             Steady(seconds(1), seconds(1 + 60 * 4), seconds(1), 256 * kKiB)}),
       ReadBound::kNone, {}},
      // Both break at once: the stall says more.
      {"nothing after the header: the stall, not the floor", {Header(seconds(2), big)},
       ReadBound::kStall, seconds(62)},
      {"nothing after some bytes", {Header(seconds(2), big), {seconds(3), 600 * kKiB}},
       ReadBound::kStall, seconds(63)},
      {"a byte every 59 s is no stall but is below the floor",
       Join({{Header(seconds(0), big)}, Steady(seconds(59), seconds(400), seconds(59), 1)}),
       ReadBound::kTrickle, seconds(60)},
      {"4 KiB/s: cut at the first window's end",
       Join({{Header(seconds(5), big)}, Steady(seconds(5), seconds(400), seconds(1), 4 * kKiB)}),
       ReadBound::kTrickle, seconds(65)},
      {"9 KiB/s stays above the floor", Join({{Header(seconds(0), big)},
                                              Steady(seconds(0), seconds(600), seconds(1),
                                                     9 * kKiB)}),
       ReadBound::kNone, {}},
      // Enough for the first window in one burst, then next to nothing: the window that starts
      // after the burst is short, though no window that starts at a multiple of 60 s is.
      {"any window counts, not only those from the header on",
       Join({{Header(seconds(0), big), {seconds(1), 600 * kKiB}},
             Steady(seconds(40), seconds(400), seconds(40), 1)}),
       ReadBound::kTrickle, seconds(66)},
      // The header came late and the package is small: the whole read ends at 60 s plus
      // 240 KiB at 8 KiB/s, before the first window after the header ends.
      {"the whole read: 60 s plus the package at the floor",
       Join({{Header(seconds(59), 240 * kKiB)},
             Steady(seconds(59), seconds(200), seconds(1), 6 * kKiB)}),
       ReadBound::kWhole, seconds(90)},
  };
  ExpectOutcomes(limits, cases, seconds(600));
}

TEST(ReadWatch, SettingsShrinkEveryBound) {
  ReadLimits limits;
  limits.header = milliseconds(1000);
  limits.stall = milliseconds(300);
  limits.window = milliseconds(500);
  limits.floor = 64 * kKiB;
  const std::uint64_t size = 1024 * kKiB;
  const Case cases[] = {
      {"header", {}, ReadBound::kHeader, milliseconds(1000)},
      {"stall", {Header(milliseconds(100), size)}, ReadBound::kStall, milliseconds(400)},
      {"floor",
       Join({{Header(milliseconds(100), size)},
             Steady(milliseconds(100), milliseconds(5000), milliseconds(100), 4 * kKiB)}),
       ReadBound::kTrickle, milliseconds(600)},
      {"above the floor",
       Join({{Header(milliseconds(100), size)},
             Steady(milliseconds(100), milliseconds(8000), milliseconds(100), 8 * kKiB)}),
       ReadBound::kNone, {}},
  };
  ExpectOutcomes(limits, cases, seconds(8));
}

// The attempt's time holds whatever the reply announces and however it arrives; counted from
// the attempt's start, it may be spent before the read starts.
TEST(ReadWatch, TheAttemptsTimeEndsTheReadWhateverTheReply) {
  const std::uint64_t gib = 1024 * 1024 * kKiB;
  ReadLimits limits;
  limits.budget = seconds(60);
  limits.header = seconds(120);  // so that the header's own bound comes later
  const Case cases[] = {
      // 1 GiB at 9 KiB/s: above the floor for 32 hours.
      {"1 GiB at 9 KiB/s",
       Join({{Header(seconds(1), gib)}, Steady(seconds(1), seconds(200), seconds(1), 9 * kKiB)}),
       ReadBound::kBudget, seconds(60)},
      {"before the header is complete", {{seconds(1), 10}}, ReadBound::kBudget, seconds(60)},
      {"a package that arrives in time",
       Join({{Header(seconds(1), 300 * kKiB)},
             Steady(seconds(1), seconds(40), seconds(1), 10 * kKiB)}),
       ReadBound::kNone, {}},
  };
  ExpectOutcomes(limits, cases, seconds(600));

  // 50 s of the attempt went before the read began.
  limits.attempt_start = Clock::time_point{} - seconds(50);
  const Case late[] = {
      {"the rest of the attempt's time",
       Join({{Header(seconds(1), gib)}, Steady(seconds(1), seconds(200), seconds(1), 9 * kKiB)}),
       ReadBound::kBudget, seconds(10)},
  };
  ExpectOutcomes(limits, late, seconds(600));
}

// What the steps before the read have left of the attempt's time: never past its end, and the
// whole of it before the attempt's start is set.
TEST(ReadWatch, TimeLeftOfTheAttempt) {
  ReadLimits limits;
  limits.budget = seconds(10);
  const Clock::time_point t{};
  EXPECT_EQ(update::TimeLeft(limits, t), seconds(10));
  limits.attempt_start = t;
  EXPECT_EQ(update::TimeLeft(limits, t + seconds(3)), seconds(7));
  EXPECT_EQ(update::TimeLeft(limits, t + seconds(10)), seconds(0));
  EXPECT_EQ(update::TimeLeft(limits, t + seconds(3600)), seconds(0));
  limits.budget = std::chrono::nanoseconds::max();
  EXPECT_GT(update::TimeLeft(limits, t + seconds(3600)), std::chrono::hours(24 * 365));
}

TEST(ReadWatch, TheDefaultAttemptTimeLetsTheLargestPackageFinishAt2Mbits) {
  const ReadLimits limits;
  EXPECT_EQ(limits.budget, std::chrono::minutes(90));
  EXPECT_FALSE(limits.attempt_start.has_value());
  // 1 GiB at 2 Mbit/s, in pieces of 256 KiB: no bound breaks.
  const std::uint64_t gib = 1024 * 1024 * kKiB;
  const milliseconds every(256 * 1024 * 8 * 1000 / 2'000'000);
  const Case cases[] = {
      {"1 GiB at 2 Mbit/s",
       Join({{Header(seconds(1), gib)},
             Steady(seconds(1), seconds(1) + every * 4096, every, 256 * kKiB)}),
       ReadBound::kNone, {}},
  };
  ExpectOutcomes(limits, cases, std::chrono::hours(2));
}

// What every transport reads with unless told otherwise.
TEST(ReadWatch, TransportsStartWithTheDefaultBounds) {
  const update::LegacyDownloader d;
  EXPECT_EQ(d.Limits().header, seconds(60));
  EXPECT_EQ(d.Limits().stall, seconds(60));
  EXPECT_EQ(d.Limits().window, seconds(60));
  EXPECT_EQ(d.Limits().floor, 8 * kKiB);
  EXPECT_EQ(d.Limits().progress, seconds(10));
}

TEST(ReadWatch, EachBoundHasItsOwnError) {
  EXPECT_FALSE(update::ReadBoundError(ReadBound::kNone));
  EXPECT_EQ(update::ReadBoundError(ReadBound::kHeader), update::error::Code::reply_header_late);
  EXPECT_EQ(update::ReadBoundError(ReadBound::kStall), update::error::Code::response_stalled);
  EXPECT_EQ(update::ReadBoundError(ReadBound::kTrickle), update::error::Code::response_too_slow);
  EXPECT_EQ(update::ReadBoundError(ReadBound::kWhole), update::error::Code::response_too_long);
  EXPECT_EQ(update::ReadBoundError(ReadBound::kBudget), update::error::Code::attempt_too_long);
}

// The excerpt is cut short and quoted, and left to the log writer to escape: escaped here too,
// every escape would show doubled in the log.
TEST(ReplyExcerpt, CutShortAndLeftToTheWriterToEscape) {
  struct {
    std::string bytes;
    std::string excerpt;
  } cases[] = {
      {"<html>", "\"<html>\""},
      {"HTTP/1.1 400 Bad\r\n\tx", "\"HTTP/1.1 400 Bad\r\n\tx\""},
      {std::string("a\x1b[2J\x7f\xff", 7), "\"a\x1b[2J\x7f\xff\""},
      {std::string("a\0b", 3), "\"a\"..."},
      {"say \"hi\" \\o/", "\"say \"hi\" \\o/\""},
      {std::string(64, 'x'), "\"" + std::string(64, 'x') + "\""},
      {std::string(65, 'x'), "\"" + std::string(64, 'x') + "\"..."},
  };
  const update::proxy::Secrets none("", "");
  for (const auto& c : cases) EXPECT_EQ(update::Excerpt(c.bytes, none), c.excerpt);
}

}  // namespace
