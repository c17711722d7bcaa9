// A fleet of update clients against one mirror, in virtual time: 10,000 clients on an hourly
// schedule, a release that appears as a two-hour outage of the mirror begins, and a mirror that
// serves at most R exchanges in any calendar second and answers the rest with 429 and
// Retry-After: 60. Each client decides with the program's own code (schedule.h): its fixed share
// of the hour (what --random-delay and the timer's FixedRandomDelay give), the wait a 429 asks
// for, the short wait slept out within the run up to its fourth try, the server's "not before"
// time obeyed by later runs. Beside it, the same fleet with aligned starts (cron at the full
// hour; the start-up takes each client up to 10 s) and one try per run, without back-off.
//
// Printed for R = 50 and R = 5: the peak requests per minute (429s included) against the steady
// mean per minute (the last twelve hours), and the minutes after the outage's end by which 99 %
// of the clients hold the new release; for information, the share of requests answered 429.
//
//   fleet_sim [SEED]
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <queue>
#include <random>
#include <string>
#include <vector>

#include "fleet/schedule.h"

namespace {

using update::schedule::Seconds;
namespace schedule = update::schedule;

constexpr int kClients = 10000;
constexpr Seconds kHour = 3600;
constexpr Seconds kOutage = 2 * kHour;          // from 0, when the release appears
constexpr Seconds kHorizon = kOutage + 48 * kHour;
constexpr Seconds kAlignedStartUp = 10;          // cron's start of an aligned client, at most
constexpr char kRetryAfter[] = "60";
constexpr double kPeakGoal = 2.0;
constexpr double kFreshGoalMinutes = 70.0;

struct Event {
  Seconds at;
  int client;
  bool retry;  // a try within the run after a short wait
  std::uint64_t order;
  bool operator>(const Event& o) const { return at != o.at ? at > o.at : order > o.order; }
};

struct Result {
  double refused_share = 0;  // requests (after the outage) answered 429
  double peak_ratio = 0;
  double fresh99_minutes = -1;  // -1: not within the horizon
};

Result Simulate(int rate, bool spread, std::uint64_t seed) {
  std::mt19937_64 engine(seed);
  const schedule::Random random = [&engine](std::uint64_t bound) {
    return std::uniform_int_distribution<std::uint64_t>(0, bound)(engine);
  };
  struct Client {
    Seconds offset = 0;
    Seconds not_before = 0;
    unsigned failures = 0;
    int tries = 0;  // tries of the current run that met a request to wait
    Seconds fresh_at = -1;
  };
  std::vector<Client> clients(kClients);
  std::priority_queue<Event, std::vector<Event>, std::greater<Event>> events;
  std::uint64_t order = 0;
  for (int i = 0; i < kClients; ++i) {
    clients[static_cast<std::size_t>(i)].offset =
        spread ? schedule::StartShare("client-" + std::to_string(i) + "-" + std::to_string(seed),
                                      kHour)
               : static_cast<Seconds>(random(kAlignedStartUp));
    events.push({clients[static_cast<std::size_t>(i)].offset, i, false, order++});
  }
  std::map<Seconds, int> served_in_second;
  std::vector<std::uint32_t> per_minute(static_cast<std::size_t>(kHorizon / 60) + 1, 0);
  std::uint64_t requests = 0;
  std::uint64_t refused = 0;

  while (!events.empty()) {
    const Event e = events.top();
    events.pop();
    if (e.at >= kHorizon) continue;
    Client& c = clients[static_cast<std::size_t>(e.client)];
    if (!e.retry) {
      c.tries = 0;
      events.push({e.at + kHour, e.client, false, order++});  // the next hourly start
      if (spread && c.not_before > e.at) continue;            // left alone, as it asked
    }
    if (e.at < kOutage) continue;  // refused: the run fails, no request reaches the mirror
    ++per_minute[static_cast<std::size_t>(e.at / 60)];
    ++requests;
    int& served = served_in_second[e.at];
    if (served < rate) {
      ++served;
      if (c.fresh_at < 0) c.fresh_at = e.at;
      c.failures = 0;
      c.not_before = 0;
      continue;
    }
    ++refused;
    if (!spread) continue;  // aligned, one try per run: the next hour
    ++c.tries;
    ++c.failures;
    const auto d = schedule::OnAskedToWait(std::string_view(kRetryAfter), false, c.failures,
                                           c.tries, e.at, random);
    c.not_before = d.not_before;
    if (d.in_run) events.push({e.at + d.sleep, e.client, true, order++});
  }

  Result r;
  r.refused_share = requests > 0 ? static_cast<double>(refused) / static_cast<double>(requests) : 0;
  // The steady mean: the last twelve hours; the peak: from the outage's end on.
  const std::size_t first = static_cast<std::size_t>(kOutage / 60);
  const std::size_t steady = static_cast<std::size_t>((kHorizon - 12 * kHour) / 60);
  const std::size_t end = static_cast<std::size_t>(kHorizon / 60);
  double sum = 0;
  for (std::size_t m = steady; m < end; ++m) sum += per_minute[m];
  const double mean = sum / static_cast<double>(end - steady);
  const std::uint32_t peak = *std::max_element(per_minute.begin() + static_cast<long>(first),
                                               per_minute.begin() + static_cast<long>(end));
  r.peak_ratio = mean > 0 ? peak / mean : 0;
  std::vector<Seconds> fresh;
  for (const Client& c : clients) fresh.push_back(c.fresh_at < 0 ? kHorizon : c.fresh_at);
  std::sort(fresh.begin(), fresh.end());
  const Seconds p99 = fresh[static_cast<std::size_t>(kClients * 99 / 100) - 1];
  if (p99 < kHorizon) r.fresh99_minutes = static_cast<double>(p99 - kOutage) / 60.0;
  return r;
}

void Print(int rate, bool spread, const Result& r) {
  const char* kind = spread ? "spread starts with back-off" : "aligned starts, one try a run";
  const char* goal_peak = spread ? "(goal <= 2.00)" : "(no goal)";
  const char* goal_fresh = spread ? "(goal <= 70.00)" : "(no goal)";
  std::printf("fleet R=%d %s: requests answered 429 ratio %.3f (no goal)\n", rate, kind,
              r.refused_share);
  std::printf("fleet R=%d %s: peak per minute / steady mean ratio %.2f %s%s\n", rate, kind,
              r.peak_ratio, goal_peak,
              spread ? (r.peak_ratio <= kPeakGoal ? " met" : " MISSED") : "");
  if (r.fresh99_minutes < 0) {
    std::printf("fleet R=%d %s: 99%% fresh, minutes after the outage never within 48 h %s%s\n",
                rate, kind, goal_fresh, spread ? " MISSED" : "");
    return;
  }
  std::printf("fleet R=%d %s: 99%% fresh, minutes after the outage %.1f %s%s\n", rate, kind,
              r.fresh99_minutes, goal_fresh,
              spread ? (r.fresh99_minutes <= kFreshGoalMinutes ? " met" : " MISSED") : "");
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t seed = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1;
  for (int rate : {50, 5}) {
    for (bool spread : {true, false}) Print(rate, spread, Simulate(rate, spread, seed));
  }
  return 0;
}
