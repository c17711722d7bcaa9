// The time of a log line, under a clock of this program's own: the C library's clock functions
// are replaced here, and each reading of the real-time clock moves it on by a fixed step. A line
// whose seconds and milliseconds came from two readings would, once a second ends between them,
// read almost a whole second before the line written just before it.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "test_util.h"
#include "vlkc_log.h"

namespace {

bool g_fake = false;
// Nanoseconds since the epoch of the next reading.
long long g_now_ns = 0;
// How far each reading moves the clock: a little less than half a millisecond, so that the
// readings of consecutive lines fall into the same millisecond and into the next one in turn,
// and ends of seconds fall between any two of them.
constexpr long long kStepNs = 400'000;

long long NextReading() {
  const long long now = g_now_ns;
  g_now_ns += kStepNs;
  return now;
}

}  // namespace

extern "C" int clock_gettime(clockid_t clock, struct timespec* ts) noexcept {
  if (!g_fake || clock != CLOCK_REALTIME) return static_cast<int>(syscall(SYS_clock_gettime, clock, ts));
  const long long now = NextReading();
  ts->tv_sec = static_cast<time_t>(now / 1'000'000'000);
  ts->tv_nsec = static_cast<long>(now % 1'000'000'000);
  return 0;
}

extern "C" int gettimeofday(struct timeval* tv, void* /*zone*/) noexcept {
  struct timespec ts;
  if (clock_gettime(CLOCK_REALTIME, &ts) != 0) return -1;
  tv->tv_sec = ts.tv_sec;
  tv->tv_usec = static_cast<suseconds_t>(ts.tv_nsec / 1000);
  return 0;
}

extern "C" time_t time(time_t* out) noexcept {
  struct timespec ts;
  if (clock_gettime(CLOCK_REALTIME, &ts) != 0) return static_cast<time_t>(-1);
  if (out != nullptr) *out = ts.tv_sec;
  return ts.tv_sec;
}

namespace {

TEST(LogClock, TimeNeverGoesBackFromOneLineToTheNext) {
  char dir[] = "/tmp/logclock.XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/clock.log";
  setenv("TZ", "UTC0", 1);
  tzset();
  vlkc_set_full_log_file(path.c_str());
  vlkc_set_log_module(8);  // written whatever the shared state holds

  // 22:13:20.999 on 14 November 2023, a millisecond before a second ends.
  g_now_ns = 1'700'000'000'999'000'000LL;
  g_fake = true;
  constexpr int kLines = 6000;
  for (int i = 0; i < kLines; ++i) vlkc_write_logv("", 6, "clock.cpp", "f", 1, "line %d", i);
  g_fake = false;

  std::vector<std::string> stamps;
  const std::string log = testutil::ReadFile(path);
  for (size_t start = 0; start < log.size();) {
    const size_t end = log.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    stamps.push_back(log.substr(start, 21));  // "YYYYMMDD HH:MM:SS.mmm"
    start = end + 1;
  }
  ASSERT_EQ(stamps.size(), static_cast<size_t>(kLines));
  // The first line's seconds and milliseconds are those of one reading.
  EXPECT_EQ(stamps[0], "20231114 22:13:20.999");
  // Several seconds ended during the lines; not once does a line read earlier than the last.
  EXPECT_GE(stamps.back(), "20231114 22:13:22.000");
  for (size_t i = 1; i < stamps.size(); ++i) {
    ASSERT_LE(stamps[i - 1], stamps[i]) << "line " << i;
  }
  ASSERT_EQ(system((std::string("rm -rf ") + dir).c_str()), 0);
}

}  // namespace
