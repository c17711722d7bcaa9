// Runs one network step of a transport under a time limit counted from the step's start.
//
// The transport starts the step's asynchronous operations first, then calls RunFor with its
// I/O context, the limit and a clean-up. When the step has not finished at the limit, the
// clean-up ends what is in flight (CloseSocket closes the socket, so every pending operation on
// it completes with asio::error::operation_aborted) and the context runs to its end, so every
// handler has run and stored its result before RunFor returns.
//
// Nothing is thrown: a clean-up that fails (a failing close) or a context whose run fails ends
// the step with that error in `ec`.
#pragma once

#include <asio/io_context.hpp>

#include <chrono>
#include <cstdint>
#include <exception>
#include <limits>
#include <new>
#include <system_error>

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

// The error an exception escaping a handler stands for.
inline std::error_code FromException(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::system_error& se) {
    return se.code();
  } catch (const std::bad_alloc&) {
    return std::make_error_code(std::errc::not_enough_memory);
  } catch (...) {
    return std::make_error_code(std::errc::io_error);
  }
}

// Runs the context until no work is left. A handler that throws is recorded and the run
// resumes, so the remaining handlers still run and none is left holding references.
inline void RunToEnd(asio::io_context& io, std::error_code& fault) {
  for (int attempts = 0; attempts < 64; ++attempts) {
    try {
      io.restart();
      io.run();
      return;
    } catch (...) {
      if (!fault) fault = FromException(std::current_exception());
    }
  }
  io.stop();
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
  try {
    io.restart();
    io.run_until(Deadline(limit));
    if (io.stopped()) return;  // every operation of the step completed
  } catch (...) {
    fault = internal::FromException(std::current_exception());
  }
  std::error_code closed;
  cleanup(closed);
  if (!fault) fault = closed;
  internal::RunToEnd(io, fault);
  if (fault) ec = fault;
}

}  // namespace update::task
