/*
 * Turns the read's limits into times and verdicts. TimeLeft measures what remains of an attempt's
 * budget. ReadWatch follows one read from its start: first the reply header, then the package once
 * HeaderArrived announces its size. The transport reports arrivals (Arrived) and bytes seen
 * waiting on the socket (Look), and Check says which bound, if any, has been passed, with
 * NextCheck giving the earliest time one could be; LogEnd explains that bound and ReadBoundError
 * maps it to a code. Times are built with Later, so huge limits saturate at the clock's largest
 * time.
 */
#include "transport/read_limits.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

#include "error.h"
#include "vlkc_log.h"

namespace update {

namespace {

using Clock = ReadWatch::Clock;

constexpr std::uint64_t kKiB = 1024;
constexpr std::uint64_t kMiB = 1024 * 1024;

double Seconds(std::chrono::nanoseconds span) {
  return std::chrono::duration<double>(span).count();
}

template <typename... Args>
std::string Format(const char* format, Args... args) {
  char text[64];
  std::snprintf(text, sizeof text, format, args...);
  return text;
}

// `size` bytes at `floor` (> 0) bytes per second, saturating far beyond any read.
std::chrono::nanoseconds TimeAt(std::uint64_t size, std::uint64_t floor) {
  // Capping at 1e9 seconds keeps the span within what nanoseconds hold; 1 GiB at 1 byte/s is about
  // 1.07e9 s and saturates.
  constexpr double kMaxSeconds = 1e9;
  const double seconds = static_cast<double>(size) / static_cast<double>(floor);
  if (seconds >= kMaxSeconds) return std::chrono::seconds(static_cast<std::int64_t>(kMaxSeconds));
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::duration<double>(seconds));
}

// `from` + `span` without passing the clock's largest time. (Before the clock's epoch, the sum
// cannot pass it, and the difference below would overflow.)
Clock::time_point Later(Clock::time_point from, std::chrono::nanoseconds span) {
  if (from >= Clock::time_point{} && span >= Clock::time_point::max() - from) {
    return Clock::time_point::max();
  }
  return from + std::chrono::duration_cast<Clock::duration>(span);
}

}  // namespace

std::chrono::nanoseconds TimeLeft(const ReadLimits& limits, Clock::time_point now) {
  // Without an attempt start, the budget counts from `now`, so all of it is left.
  const Clock::time_point end = Later(limits.attempt_start.value_or(now), limits.budget);
  // A spent budget gives zero, never a negative span.
  if (end <= now) return std::chrono::nanoseconds::zero();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(end - now);
}

std::error_code ReadBoundError(ReadBound bound) {
  switch (bound) {
    case ReadBound::kHeader:
      return error::Code::reply_header_late;
    case ReadBound::kStall:
      return error::Code::response_stalled;
    case ReadBound::kTrickle:
      return error::Code::response_too_slow;
    case ReadBound::kWhole:
      return error::Code::response_too_long;
    case ReadBound::kBudget:
      return error::Code::attempt_too_long;
    case ReadBound::kNone:
      break;
  }
  return std::error_code();
}

// The budget runs from the attempt's start when one is given, so time spent on the connection and
// the request counts against this read.
ReadWatch::ReadWatch(const ReadLimits& limits, Clock::time_point start)
    : limits_(limits),
      start_(start),
      last_arrival_(start),
      budget_start_(limits.attempt_start.value_or(start)),
      budget_end_(Later(budget_start_, limits.budget)) {}

void ReadWatch::Arrived(std::size_t n, Clock::time_point now) {
  // Zero bytes carry no news and leave the stall clock alone.
  if (n == 0) return;
  // Before HeaderArrived, bytes only add to the reply's count shown by the header and budget
  // lines.
  if (!header_done_) {
    reply_bytes_ += n;
    last_arrival_ = now;
    return;
  }
  read_ += n;
  // Bytes already seen waiting arrived before; only more than that is news.
  if (read_ > received_) {
    // Capped at the announced size, so bytes past the package never count toward the rate.
    received_ = std::min(announced_, read_);
    last_arrival_ = now;
  }
}

void ReadWatch::Look(std::uint64_t waiting, Clock::time_point now) {
  if (!header_done_) return;
  // Bytes waiting on the socket count as received, e.g. 1000 read, 500 waiting and 1200 announced
  // give 1200; they are ignored before the header.
  const std::uint64_t in = std::min(announced_, read_ + waiting);
  if (in > received_) {
    received_ = in;
    last_arrival_ = now;
  }
}

void ReadWatch::HeaderArrived(std::uint64_t have, std::uint64_t size, Clock::time_point now) {
  header_done_ = true;
  header_at_ = now;
  last_arrival_ = now;
  announced_ = size;
  read_ = have;
  received_ = std::min(have, size);
  // The bytes in at the header's arrival are the base of the first trickle window; slot 1 is the
  // first boundary to check.
  in_at_[0] = received_;
  next_slot_ = 1;
  // No floor: only the header and the stall bound the read.
  if (limits_.floor > 0) {
    // The read must end by start plus the header limit plus the size at the floor rate, e.g. a 10
    // s header limit and 1 MiB at 64 KiB/s give 26 s after start.
    whole_end_ = Later(Later(start_, limits_.header), TimeAt(size, limits_.floor));
  }
}

Clock::time_point ReadWatch::SlotEnd(std::uint64_t slot) const {
  constexpr auto kSlotCount = static_cast<std::int64_t>(kSlots);
  // Boundary k falls k window/kSlots after the header's arrival.
  return Later(header_at_, limits_.window / kSlotCount * static_cast<std::int64_t>(slot));
}

bool ReadWatch::Trickles() const {
  // Trickle checks need a floor and a window long enough that each slot lasts at least one
  // nanosecond.
  return limits_.floor > 0 && limits_.window / static_cast<std::int64_t>(kSlots) >
                                  std::chrono::nanoseconds::zero();
}

std::uint64_t ReadWatch::Quota() const {
  // Bytes the floor demands per window, e.g. 30 s at 1000 bytes/s gives 30000, with fractions
  // dropped.
  return static_cast<std::uint64_t>(Seconds(limits_.window) * static_cast<double>(limits_.floor));
}

ReadBound ReadWatch::Check(Clock::time_point now) {
  // The budget is checked first, so a spent attempt is reported as such even when another bound
  // has passed too.
  if (now >= budget_end_) return ReadBound::kBudget;
  if (!header_done_) {
    return now >= Later(start_, limits_.header) ? ReadBound::kHeader : ReadBound::kNone;
  }
  if (now >= Later(last_arrival_, limits_.stall)) return ReadBound::kStall;
  if (Trickles()) {
    const std::uint64_t quota = Quota();
    // Every boundary passed since the last call stores the current count in a ring of kSlots + 1
    // entries. From the kSlots-th boundary on, the last full window holds received_ minus the
    // entry kSlots boundaries back; if kSlots were 4, boundary 6 would compare against index 2.
    for (; now >= SlotEnd(next_slot_); ++next_slot_) {
      in_at_[next_slot_ % (kSlots + 1)] = received_;
      if (next_slot_ < kSlots) continue;
      const std::uint64_t in_window =
          received_ - in_at_[(next_slot_ - kSlots) % (kSlots + 1)];
      if (in_window < quota) {
        window_bytes_ = in_window;
        return ReadBound::kTrickle;
      }
    }
  }
  // Checked after the trickle windows, so a read that passed both reports the trickle.
  if (now >= whole_end_) return ReadBound::kWhole;
  return ReadBound::kNone;
}

Clock::time_point ReadWatch::NextCheck() const {
  // Before the header, only its own limit and the budget can end the read.
  if (!header_done_) return std::min(Later(start_, limits_.header), budget_end_);
  Clock::time_point next = std::min(Later(last_arrival_, limits_.stall), whole_end_);
  if (Trickles()) next = std::min(next, SlotEnd(next_slot_));
  return std::min(next, budget_end_);
}

void ReadWatch::LogEnd(ReadBound bound, Clock::time_point now) const {
  using internal::AmountOf;
  using internal::Duration;
  using internal::Rate;
  const std::string so_far = AmountOf(received_, announced_) + " in " +
                             Duration(now - start_) + " (" + Rate(received_, now - start_) + ")";
  switch (bound) {
    case ReadBound::kHeader:
      VLKC_LOG(VLKC_LOG_ERROR, "The reply's header did not arrive within %s: %s of the reply in %s",
               Duration(limits_.header).c_str(), internal::Amount(reply_bytes_).c_str(),
               Duration(now - start_).c_str());
      break;
    case ReadBound::kStall:
      VLKC_LOG(VLKC_LOG_ERROR, "The response stopped arriving: %s in %s (%s), then nothing for %s",
               AmountOf(received_, announced_).c_str(), Duration(last_arrival_ - start_).c_str(),
               Rate(received_, last_arrival_ - start_).c_str(),
               Duration(now - last_arrival_).c_str());
      break;
    case ReadBound::kTrickle:
      VLKC_LOG(VLKC_LOG_ERROR,
               "The response arrived below the minimum rate of %s/s: %s in the last %s, where "
               "%s must arrive; %s",
               internal::Amount(limits_.floor).c_str(), internal::Amount(window_bytes_).c_str(),
               Duration(limits_.window).c_str(), internal::Amount(Quota()).c_str(),
               so_far.c_str());
      break;
    case ReadBound::kWhole:
      VLKC_LOG(VLKC_LOG_ERROR, "The response took too long: %s, where %s must arrive within %s",
               so_far.c_str(), internal::Amount(announced_).c_str(),
               Duration(whole_end_ - start_).c_str());
      break;
    case ReadBound::kBudget:
      VLKC_LOG(VLKC_LOG_ERROR, "The attempt used up its time of %s (--max-time): %s",
               Duration(limits_.budget).c_str(),
               header_done_ ? so_far.c_str()
                            : (internal::Amount(reply_bytes_) + " of the reply in " +
                               Duration(now - start_) + ", its header incomplete")
                                  .c_str());
      break;
    case ReadBound::kNone:
      break;
  }
}

namespace internal {

std::string Amount(std::uint64_t bytes) {
  // 1536 bytes show as "2 KiB", 3 MiB as "3.0 MiB".
  if (bytes >= kMiB) return Format("%.1f MiB", static_cast<double>(bytes) / kMiB);
  if (bytes >= kKiB) return Format("%.0f KiB", static_cast<double>(bytes) / kKiB);
  return Format("%" PRIu64 " bytes", bytes);
}

std::string AmountOf(std::uint64_t part, std::uint64_t whole) {
  // The unit follows the whole, so both numbers share a scale, e.g. 700 of 2048 bytes shows as "1
  // of 2 KiB".
  if (whole >= kMiB) {
    return Format("%.1f of %.1f MiB", static_cast<double>(part) / kMiB,
                  static_cast<double>(whole) / kMiB);
  }
  if (whole >= kKiB) {
    return Format("%.0f of %.0f KiB", static_cast<double>(part) / kKiB,
                  static_cast<double>(whole) / kKiB);
  }
  return Format("%" PRIu64 " of %" PRIu64 " bytes", part, whole);
}

std::string Duration(std::chrono::nanoseconds span) {
  const double seconds = Seconds(span);
  // From ten seconds on the tenth is dropped: 9.96 s shows as "10.0 s", 12.3 s as "12 s".
  return Format(seconds < 10 ? "%.1f s" : "%.0f s", seconds);
}

std::string Rate(std::uint64_t bytes, std::chrono::nanoseconds span) {
  // Spans under a millisecond count as one, so a zero span still gives a finite rate; 12500 bytes
  // in 1 s is 100 kbit/s and shows as "0.1 Mbit/s".
  const double seconds = std::max(Seconds(span), 1e-3);
  const double bits = static_cast<double>(bytes) * 8 / seconds;
  if (bits >= 100e3) return Format("%.1f Mbit/s", bits / 1e6);
  if (bits >= 1e3) return Format("%.0f kbit/s", bits / 1e3);
  return Format("%.0f bit/s", bits);
}

}  // namespace internal

}  // namespace update
