// When to try a distribution server again: what a server that asks to wait (HTTP 429 or 503,
// with or without Retry-After) gets, and the spread of a machine's start within its hour.
//
// Decisions only: no clock is read, nothing is slept, nothing is stored. The caller hands in
// the time and a source of random numbers, so that the run (comp_update.cpp), its tests and the
// fleet benchmark (bench/) all decide with this same code.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

namespace update::schedule {

// Seconds since the epoch, or a span of seconds.
using Seconds = std::int64_t;

// A uniform draw from [0, bound]; the run uses a seeded engine of its own, tests a fixed one.
using Random = std::function<std::uint64_t(std::uint64_t bound)>;

// The longest wait a server may ask for; over plain HTTP anyone on the path can write the
// header, so less is believed there.
inline constexpr Seconds kMaxRetryAfter = 24 * 3600;
inline constexpr Seconds kMaxRetryAfterPlain = 3600;
// The back-off of a server that asked to wait without saying how long.
inline constexpr Seconds kBackoffMin = 60;
inline constexpr Seconds kBackoffMax = 3600;
// A wait up to this long is slept out within the run, plus up to kWaitJitter more.
inline constexpr Seconds kShortWait = 600;
inline constexpr Seconds kWaitJitter = 30;
// The most requests one run makes, to all its servers together.
inline constexpr int kMaxTries = 4;

// The delay a Retry-After value asks for, at `now`: delta-seconds, or an HTTP date in any of
// the three forms that HTTP allows (a date in the past asks for 0). Empty when the value is
// neither.
std::optional<Seconds> ParseRetryAfter(std::string_view value, Seconds now);

// The Retry-After delay as far as it is believed.
Seconds CapRetryAfter(Seconds delay, bool plain_http);

// The back-off after the `failures`-th (from 1) request to wait in a row without Retry-After:
// full jitter, a uniform draw between kBackoffMin and kBackoffMin * 2^failures, that ceiling
// held at kBackoffMax.
Seconds Backoff(unsigned failures, const Random& random);

// What to do after a server asked to wait.
struct WaitDecision {
  Seconds wait = 0;        // how long the server is to be left alone
  bool in_run = false;     // sleep `sleep` and try the same server again in this run
  Seconds sleep = 0;       // wait plus the jitter, when in_run
  Seconds not_before = 0;  // now + wait: the server's "not before" time
};

// `retry_after`: the header's value when the reply had one; `failures`: the server's requests
// to wait in a row, this one included; `tries`: the requests this run has made, this one
// included, and those it keeps for the servers it has still to try. The same server is tried
// again within the run only while `tries` is below kMaxTries.
WaitDecision OnAskedToWait(std::optional<std::string_view> retry_after, bool plain_http,
                           unsigned failures, int tries, Seconds now, const Random& random);

// The share of `window` seconds that a machine waits before each start: fixed for the machine
// (from a hash of its identity), spread evenly over the fleet. 0 when window is 0.
Seconds StartShare(std::string_view identity, Seconds window);

}  // namespace update::schedule
