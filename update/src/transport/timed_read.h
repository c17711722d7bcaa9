// Runs the read of a response under the bounds of read_limits.h, where every other network
// step runs under one time limit (task.h). The reader starts its asynchronous chain, which
// tells `watch` what it takes; the context then runs until the next moment a bound may break
// or a progress line is due, when the watch also learns what waits unread, and again, until
// the chain ends or a bound breaks. A broken bound ends what is in flight with the clean-up, as
// a step's limit does, and the read fails with the bound's own error after a line that says
// which bound and how far the read had got.
#pragma once

#include <asio/io_context.hpp>

#include <algorithm>
#include <system_error>

#include "task.h"
#include "transport/read_limits.h"
#include "transport/receive_progress.h"

namespace update::task {

// `waiting` (std::uint64_t()) tells how many bytes have arrived that the reader has not taken.
template <typename Waiting, typename Cleanup>
void RunRead(asio::io_context& io, ReadWatch& watch, Waiting&& waiting, Cleanup&& cleanup,
             std::error_code& ec) {
  ReceiveProgress progress(watch);
  ReadBound bound = ReadBound::kNone;
  ReadWatch::Clock::time_point broken;
  std::error_code fault;
  for (;;) {
    bool finished = false;
    const bool ran = internal::RunGuarded(
        [&io, &watch, &progress, &finished] {
          io.restart();
          // One handler at a time: what a handler tells the watch can bring the next check
          // closer (the header's arrival starts the windows).
          for (;;) {
            const ReadWatch::Clock::time_point next = std::min(watch.NextCheck(), progress.Next());
            if (ReadWatch::Clock::now() >= next) return;
            io.run_one_until(next);
            if (io.stopped()) {
              finished = true;  // the read's chain ended
              return;
            }
          }
        },
        fault);
    if (finished) return;
    if (!ran) break;
    broken = ReadWatch::Clock::now();
    watch.Look(waiting(), broken);
    progress.At(broken);
    bound = watch.Check(broken);
    if (bound != ReadBound::kNone) break;
  }
  std::error_code closed;
  cleanup(closed);
  if (!fault) fault = closed;
  internal::RunToEnd(io, fault);
  if (fault) {
    ec = fault;
  } else if (bound != ReadBound::kNone && ec) {
    // (A chain that completed just as the bound broke keeps its success.)
    watch.LogEnd(bound, broken);
    ec = ReadBoundError(bound);
  }
}

}  // namespace update::task
