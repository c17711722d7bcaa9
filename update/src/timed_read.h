// Runs the read of a response under the bounds of read_limits.h, where every other network
// step runs under one time limit (task.h). The reader starts its asynchronous chain, which
// tells `watch` what arrives; the context then runs until the next moment a bound may break or
// a progress line is due, and again, until the chain ends or a bound breaks. A broken bound
// ends what is in flight with the clean-up, as a step's limit does, and the read fails with the
// bound's own error after a line that says which bound and how far the read had got.
#pragma once

#include "read_limits.h"
#include "receive_progress.h"
#include "task.h"

#include <asio/io_context.hpp>

#include <algorithm>
#include <system_error>

namespace update::task {

template <typename Cleanup>
void RunRead(asio::io_context& io, ReadWatch& watch, Cleanup&& cleanup, std::error_code& ec) {
  ReceiveProgress progress(watch);
  ReadBound bound = ReadBound::kNone;
  ReadWatch::Clock::time_point broken;
  std::error_code fault;
  for (;;) {
    bool finished = false;
    const bool ran = internal::RunGuarded(
        [&io, &watch, &progress, &finished] {
          io.restart();
          io.run_until(std::min(watch.NextCheck(), progress.Next()));
          finished = io.stopped();  // the read's chain ended
        },
        fault);
    if (finished) return;
    if (!ran) break;
    broken = ReadWatch::Clock::now();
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
