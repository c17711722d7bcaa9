/*
 * Logs how far a read has come at fixed intervals counted from the watch's start, with the amount,
 * the percent of the announced size and the average rate.
 */
#include "transport/receive_progress.h"

#include <string>

#include "vlkc_log.h"

namespace update {

namespace {

using Clock = ReceiveProgress::Clock;

// A zero or negative interval means no line is ever due; a sum past the clock's maximum is held at
// the maximum.
Clock::time_point After(Clock::time_point from, std::chrono::nanoseconds interval) {
  if (interval <= std::chrono::nanoseconds::zero()) return Clock::time_point::max();
  if (interval >= Clock::time_point::max() - from) return Clock::time_point::max();
  return from + std::chrono::duration_cast<Clock::duration>(interval);
}

}  // namespace

ReceiveProgress::ReceiveProgress(const ReadWatch& watch)
    : watch_(watch), next_(After(watch.start(), watch.limits().progress)) {}

void ReceiveProgress::At(Clock::time_point now) {
  if (now < next_) return;
  while (next_ <= now) next_ = After(next_, watch_.limits().progress);
  // This also keeps announced above zero for the division below.
  if (!watch_.header_done() || watch_.received() >= watch_.announced()) return;
  const std::uint64_t percent = watch_.received() * 100 / watch_.announced();
  VLKC_LOG(VLKC_LOG_INFO, "Received %s (%u%%) at %s",
           internal::AmountOf(watch_.received(), watch_.announced()).c_str(),
           static_cast<unsigned>(percent),
           internal::Rate(watch_.received(), now - watch_.start()).c_str());
}

}  // namespace update
