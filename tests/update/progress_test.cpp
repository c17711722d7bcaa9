/*
 * These tests cover a counter of steps that reports whole percentages. Steps sets the count and
 * Reset starts it over. Step advances by one and returns the counter so WaitUpdate can chain on
 * it. WaitUpdate blocks until the value changes, except once the count is complete. A deferrable
 * step counts only if it was armed before it goes out of scope.
 */
#include "progress.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

namespace {

using update::Progress;

TEST(Progress, PercentagesFollowTheSteps) {
  struct Case {
    uint64_t steps;
    std::vector<uint64_t> seen;  // after Reset, then after each Step
  };
  // With three steps, 1/3 and 2/3 give 33 and 66, so percentages are truncated, not rounded.
  const Case cases[] = {
      {4, {0, 25, 50, 75, 100}},
      {3, {0, 33, 66, 100}},
      {0, {0, 100}},  // a count of zero steps is one step
  };
  for (const auto& c : cases) {
    Progress progress;
    progress.Steps(c.steps).Reset();
    // The first WaitUpdate after Reset returns 0 at once, so the Reset itself counts as an update.
    std::vector<uint64_t> seen{progress.WaitUpdate()};
    for (size_t i = 1; i < c.seen.size(); ++i) seen.push_back(progress.Step().WaitUpdate());
    EXPECT_EQ(seen, c.seen) << "steps " << c.steps;
  }
}

TEST(Progress, StepOnACompleteCountStaysAtHundred) {
  Progress progress;
  progress.Steps(1).Reset();
  progress.Step();
  progress.Step();
  // A second Step on one step stays capped at 100.
  EXPECT_EQ(progress.WaitUpdate(), 100u);
}

TEST(Progress, WaitUpdateAfterFinishDoesNotWait) {
  Progress progress;
  progress.Steps(10).Reset();
  progress.Finish();
  EXPECT_EQ(progress.WaitUpdate(), 100u);
  // Complete counts never block, even with nothing new to report.
  EXPECT_EQ(progress.WaitUpdate(), 100u);
}

TEST(Progress, WaitUpdateOnAFreshCounterBlocksUntilTheFirstChange) {
  Progress progress;
  progress.Steps(2);
  auto waiter = std::async(std::launch::async, [&] { return progress.WaitUpdate(); });
  // No Reset was called, so after 100 ms the waiter is still blocked.
  EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  progress.Step();
  EXPECT_EQ(waiter.get(), 50u);
}

TEST(Progress, ArmedDeferrableStepCountsOnEveryWayOut) {
  Progress progress;
  progress.Steps(2).Reset();
  (void)progress.WaitUpdate();
  { auto unarmed = progress.NewDeferrableStep(); }
  try {
    auto armed = progress.NewDeferrableStep();
    armed.Arm();
    throw 1;
  } catch (int) {
  }
  EXPECT_EQ(progress.WaitUpdate(), 50u);
}

}  // namespace
