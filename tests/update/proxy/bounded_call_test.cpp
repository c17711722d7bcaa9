// A blocking call waited for until a deadline: its results when it returns in time; given up at
// the deadline, its thread going on alone with the job and freeing it when the call returns; not
// started once the deadline has passed.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "proxy/bounded_call.h"
#include "secret.h"

namespace {

using update::proxy::CallBefore;
using update::proxy::CallEnd;
using Clock = std::chrono::steady_clock;

std::atomic<int> freed{0};

struct Job {
  std::chrono::milliseconds takes{0};
  update::Secret secret{"a token"};
  int result = 0;
  ~Job() { ++freed; }
};

void Work(Job& job) {
  std::this_thread::sleep_for(job.takes);
  job.result = 42;
}

void Throws(Job&) { throw std::runtime_error("inside the call"); }

TEST(BoundedCall, ReturnsInTime) {
  auto job = std::make_shared<Job>();
  std::error_code ec;
  EXPECT_EQ(CallBefore(Clock::now() + std::chrono::seconds(30), job, &Work, ec), CallEnd::kDone);
  EXPECT_FALSE(ec);
  EXPECT_EQ(job->result, 42);
  EXPECT_EQ(CallBefore(update::proxy::kNoDeadline, job, &Work, ec), CallEnd::kDone);
}

TEST(BoundedCall, GivenUpAtTheDeadline) {
  freed = 0;
  std::weak_ptr<Job> watched;
  {
    auto job = std::make_shared<Job>();
    job->takes = std::chrono::milliseconds(1500);
    watched = job;
    std::error_code ec;
    EXPECT_EQ(CallBefore(Clock::now() + std::chrono::milliseconds(100), job, &Work, ec),
              CallEnd::kGivenUp);
    EXPECT_FALSE(ec);
  }
  // The caller let its job go; the thread still holds it until its call returns.
  EXPECT_FALSE(watched.expired());
  EXPECT_EQ(freed, 0);
  const Clock::time_point bound = Clock::now() + std::chrono::seconds(30);
  while (!watched.expired() && Clock::now() < bound) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(watched.expired());
  EXPECT_EQ(freed, 1);
}

TEST(BoundedCall, NotStartedPastTheDeadline) {
  auto job = std::make_shared<Job>();
  std::error_code ec;
  EXPECT_EQ(CallBefore(Clock::now() - std::chrono::seconds(1), job, &Work, ec),
            CallEnd::kNotStarted);
  EXPECT_FALSE(ec);
  EXPECT_EQ(job->result, 0);
}

TEST(BoundedCall, WhatTheCallThrowsEndsOnItsThread) {
  auto job = std::make_shared<Job>();
  std::error_code ec;
  EXPECT_EQ(CallBefore(Clock::now() + std::chrono::seconds(30), job, &Throws, ec),
            CallEnd::kDone);
  EXPECT_EQ(ec, update::error::Code::internal_error);
}

}  // namespace
