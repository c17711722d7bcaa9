// The bounds on the read of one response. A slow honest link must be able to finish however
// large the package, and a peer that holds the connection open while sending next to nothing
// must still be cut, so the read is bounded by what arrives rather than by one fixed time:
// - the reply's header (over plain HTTP its HTTP header, then the package's 64-byte header)
//   must have arrived within `header` of the read's start;
// - after it, no byte for `stall` ends the read (a peer that stopped);
// - after it, fewer than `window` x `floor` bytes within any `window` ends the read at that
//   window's end (a peer that trickles);
// - the whole read ends at `header` plus the announced package size at `floor`;
// - and whatever the reply announces, the read ends when the attempt it belongs to has used up
//   its `budget` (the command line's --max-time).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>

namespace update {

struct ReadLimits {
  std::chrono::nanoseconds header = std::chrono::seconds(60);
  std::chrono::nanoseconds stall = std::chrono::seconds(60);
  std::chrono::nanoseconds window = std::chrono::seconds(60);
  std::uint64_t floor = 8 * 1024;  // bytes per second over every window; 0: no floor
  // How often a read still under way says how far it got (receive_progress.h).
  std::chrono::nanoseconds progress = std::chrono::seconds(10);
  // The time one attempt at a server may take, counted from `attempt_start` (from the read's
  // own start when that is not set). The floor alone lets a peer that sends just above it hold
  // the run and its lock for as long as the announced size allows: 36 hours for 1 GiB. The
  // default lets an honest slow link finish the largest package accepted, 1 GiB, which takes
  // about 72 minutes at 2 Mbit/s, with a quarter of that to spare.
  std::chrono::nanoseconds budget = std::chrono::minutes(90);
  std::optional<std::chrono::steady_clock::time_point> attempt_start;
};

// What is left at `now` of the attempt's time: `budget` from `attempt_start` (from `now` when
// that is not set); zero once it is used up.
std::chrono::nanoseconds TimeLeft(const ReadLimits& limits,
                                  std::chrono::steady_clock::time_point now);

// Which bound ended a read.
enum class ReadBound { kNone, kHeader, kStall, kTrickle, kWhole, kBudget };

// The error a read ended by `bound` fails with ("update" category).
std::error_code ReadBoundError(ReadBound bound);

// The bounds applied to one read, on times its caller takes from the steady clock: the reader
// tells it what arrived and when, and asks at NextCheck() (or later) whether a bound is broken.
class ReadWatch {
 public:
  using Clock = std::chrono::steady_clock;

  ReadWatch(const ReadLimits& limits, Clock::time_point start);

  // The reader took `n` more bytes of the reply at `now`.
  void Arrived(std::size_t n, Clock::time_point now);
  // At `now`, `waiting` bytes have arrived that the reader has not taken yet: a reader that
  // waits for a receive low-water mark is woken only once that many are in, and a slow peer
  // takes long to send them. They count from the moment they are seen.
  void Look(std::uint64_t waiting, Clock::time_point now);
  // The reply's header is complete at `now`: `have` bytes of a package of `size` bytes (its
  // header included) are in.
  void HeaderArrived(std::uint64_t have, std::uint64_t size, Clock::time_point now);

  // The bound that the read breaks at `now`; kNone while it may go on. A window is judged when
  // a check comes at or after its end, so checks must not skip NextCheck().
  ReadBound Check(Clock::time_point now);
  // When the next bound may be broken.
  Clock::time_point NextCheck() const;

  // Logs, at level 3, which bound ended the read at `now` and how far it had got.
  void LogEnd(ReadBound bound, Clock::time_point now) const;

  const ReadLimits& limits() const { return limits_; }
  Clock::time_point start() const { return start_; }
  bool header_done() const { return header_done_; }
  // Bytes of the package in (taken or seen waiting), and its announced size; both 0 before its
  // header is complete.
  std::uint64_t received() const { return received_; }
  std::uint64_t announced() const { return announced_; }

 private:
  // The trickle check looks at windows that start every window / kSlots: the bytes in of each
  // slot boundary are kept, and a window's bytes are the difference across kSlots of them.
  static constexpr std::size_t kSlots = 10;

  Clock::time_point SlotEnd(std::uint64_t slot) const;
  // Whether windows are judged at all (a floor, and a window of some length).
  bool Trickles() const;
  // The bytes every window must bring.
  std::uint64_t Quota() const;

  ReadLimits limits_;
  Clock::time_point start_;
  bool header_done_ = false;
  std::uint64_t reply_bytes_ = 0;  // before the header is complete, all of the reply
  std::uint64_t read_ = 0;         // of the package, taken by the reader
  std::uint64_t received_ = 0;     // of the package, taken or seen waiting
  std::uint64_t announced_ = 0;
  Clock::time_point header_at_;
  Clock::time_point last_arrival_;
  Clock::time_point whole_end_ = Clock::time_point::max();
  Clock::time_point budget_start_;
  Clock::time_point budget_end_;
  // Bytes in at the end of each slot since the header, the last kSlots + 1 of them.
  std::uint64_t in_at_[kSlots + 1] = {};
  std::uint64_t next_slot_ = 1;
  // The window that broke the floor: its bytes.
  std::uint64_t window_bytes_ = 0;
};

namespace internal {

// Texts of the read's log lines: an amount of bytes ("37 bytes", "512 KiB", "60.4 MiB"), two
// of them in the unit of the second ("12.0 of 60.4 MiB"), a duration ("1.5 s", "60 s") and the
// rate of `bytes` over `seconds` ("1.9 Mbit/s", "66 kbit/s", "320 bit/s").
std::string Amount(std::uint64_t bytes);
std::string AmountOf(std::uint64_t part, std::uint64_t whole);
std::string Duration(std::chrono::nanoseconds span);
std::string Rate(std::uint64_t bytes, std::chrono::nanoseconds span);

}  // namespace internal

}  // namespace update
