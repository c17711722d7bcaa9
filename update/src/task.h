// Runs one network step of a transport under a time limit counted from the step's start.
//
// The transport starts the step's asynchronous operations first, then calls RunFor with its
// I/O context, the limit and a clean-up. When the step has not finished at the limit, the
// clean-up ends what is in flight (CloseSocket closes the socket, so every pending operation on
// it completes with asio::error::operation_aborted) and the context runs to its end, so every
// handler has run and stored its result before RunFor returns.
//
// Nothing is thrown: a clean-up that fails (a failing close) or a context whose run fails ends
// the step with that error in `ec`. A step's handlers run inside RunFor, so what they throw
// ends here too, as the step's error, once the context has run to its end: an exception let
// out earlier would leave other handlers pending with references into the caller's frame. A
// step whose start may throw after it has set something in flight posts that start to the
// context, so that it is one of the step's handlers.
#pragma once

#include <asio/io_context.hpp>

#include <chrono>
#include <cstdint>
#include <limits>
#include <system_error>

#include "exception_code.h"

namespace update::task {

// The step limit of a transport, `seconds` converted to nanoseconds without overflowing.
inline std::chrono::nanoseconds StepLimit(std::int64_t seconds) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max() / 1'000'000'000;
  if (seconds > kMax) return std::chrono::nanoseconds::max();
  if (seconds < 0) return std::chrono::nanoseconds::zero();
  return std::chrono::seconds(seconds);
}

// now + limit on the steady clock, saturating at the largest representable time.
inline std::chrono::steady_clock::time_point Deadline(std::chrono::nanoseconds limit) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point now = Clock::now();
  if (limit <= Clock::duration::zero()) return now;
  if (limit >= Clock::time_point::max() - now) return Clock::time_point::max();
  return now + std::chrono::duration_cast<Clock::duration>(limit);
}

namespace internal {

// One run call of the context. asio lets a handler's exception out through run() with the rest
// of the context's work left in place, so this is where the exceptions of a step's handlers
// end: each becomes the error it stands for (the first one kept in `fault`). False when one
// did; the caller runs the context again, so that the remaining handlers still run and none is
// left holding references to the step's caller.
template <typename Run>
bool RunGuarded(Run&& run, std::error_code& fault) {
  const std::error_code thrown = error::Guard(run, [](const std::error_code&, const char*) {});
  if (!thrown) return true;
  if (!fault) fault = thrown;
  return false;
}

// Runs the context until no work is left, recording what its handlers throw in `fault`. A run
// that throws has used up the handler that threw, so the loop ends once every handler has run,
// however many of them throw.
inline void RunToEnd(asio::io_context& io, std::error_code& fault) {
  while (!RunGuarded(
      [&io] {
        io.restart();
        io.run();
      },
      fault)) {
  }
}

}  // namespace internal

// The clean-up that closes `socket`; it reports a failing close through its argument.
template <typename Socket>
auto CloseSocket(Socket& socket) {
  return [&socket](std::error_code& ec) { socket.close(ec); };
}

// Runs `io` for at most `limit`; on time-out runs `cleanup` (void(std::error_code&)) and then
// the context to completion. `ec` is the step's result, which the step's handlers store; a
// failure of the clean-up or of the context itself takes its place.
template <typename Cleanup>
void RunFor(asio::io_context& io, std::chrono::nanoseconds limit, Cleanup&& cleanup,
            std::error_code& ec) {
  std::error_code fault;
  bool finished = false;
  internal::RunGuarded(
      [&io, limit, &finished] {
        io.restart();
        io.run_until(Deadline(limit));
        finished = io.stopped();  // every operation of the step completed
      },
      fault);
  if (finished) return;
  std::error_code closed;
  cleanup(closed);
  if (!fault) fault = closed;
  internal::RunToEnd(io, fault);
  if (fault) ec = fault;
}

}  // namespace update::task
