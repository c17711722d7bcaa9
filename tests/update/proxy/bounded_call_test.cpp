// A blocking call waited for until a deadline: its results when it returns in time; given up at
// the deadline, its thread going on alone with the job and freeing it when the call returns; not
// started once the deadline has passed. What the call left on its thread's stack is zeroed before
// the caller hears of its end, down to the deepest page it used and no further.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "own_stack.h"
#include "proxy/bounded_call.h"
#include "proxy/stack_wipe.h"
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

// A call of `work` on a job that takes `takes`, waited for `wait`: how it ended, and the job as
// the caller sees it once it has let the job go.
template <typename J>
struct LetGoCall {
  CallEnd end;
  std::error_code ec;
  std::weak_ptr<J> job;
};

template <typename J>
LetGoCall<J> CallAndLetGo(std::chrono::milliseconds takes, std::chrono::milliseconds wait,
                          void (*work)(J&)) {
  auto job = std::make_shared<J>();
  job->takes = takes;
  LetGoCall<J> call{CallEnd::kNotStarted, {}, job};
  call.end = CallBefore(Clock::now() + wait, job, work, call.ec);
  return call;
}

// Waits until the thread of a call given up has let go of its job, or until bound.
template <typename J>
void WaitForRelease(const std::weak_ptr<J>& job, Clock::time_point bound) {
  while (!job.expired() && Clock::now() < bound) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

TEST(BoundedCall, GivenUpAtTheDeadline) {
  freed = 0;
  const LetGoCall<Job> call =
      CallAndLetGo<Job>(std::chrono::milliseconds(1500), std::chrono::milliseconds(100), &Work);
  EXPECT_EQ(call.end, CallEnd::kGivenUp);
  EXPECT_FALSE(call.ec);
  // The caller let its job go; the thread still holds it until its call returns.
  EXPECT_FALSE(call.job.expired());
  EXPECT_EQ(freed, 0);
  WaitForRelease(call.job, Clock::now() + std::chrono::seconds(30));
  EXPECT_TRUE(call.job.expired());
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

// A mark that no memory holds by chance: 64 bytes of a fixed sequence, worked out byte by byte
// where it is written, so that no copy of it lies in the program's data.
constexpr std::size_t kMarkSize = 64;
unsigned char MarkByte(std::size_t i) {
  return static_cast<unsigned char>((i * 167 + 13) ^ (i * i * 29 + 0x5a));
}

// The mark as one string: the test's own copy, which the searches pass over.
std::string Mark() {
  std::string mark(kMarkSize, '\0');
  for (std::size_t i = 0; i < kMarkSize; ++i) mark[i] = static_cast<char>(MarkByte(i));
  return mark;
}

__attribute__((noinline)) void WriteMark(volatile unsigned char* at) {
  for (std::size_t i = 0; i < kMarkSize; ++i) at[i] = MarkByte(i);
}

// Goes `depth` frames of 4 KiB down the stack and leaves the mark in each.
__attribute__((noinline)) void MarkDeep(int depth) {
  volatile unsigned char frame[4096];
  WriteMark(frame + 64);
  if (depth > 0) MarkDeep(depth - 1);
  // Read after the call: no tail call reuses this frame.
  frame[0] = frame[64];
}

// A call that leaves the mark in its own frame and in every 4 KiB below it down to 200 KiB: in
// the stretch that the thread's own end writes over, in the one that the C library keeps as it
// was when it keeps the stack for the next thread, and in the one it gives back.
struct MarkJob {
  int deep_frames = 50;
  std::chrono::milliseconds takes{0};  // before it leaves them
};

void LeaveMarks(MarkJob& job) {
  std::this_thread::sleep_for(job.takes);
  volatile unsigned char frame[kMarkSize];
  WriteMark(frame);
  MarkDeep(job.deep_frames);
}

// How many times `text` stands in the writable memory of this process (what a core would hold),
// the string's own bytes passed over.
int CopiesInMemory(const std::string& text) {
  std::ifstream maps("/proc/self/maps");
  int count = 0;
  std::string line;
  while (std::getline(maps, line)) {
    std::istringstream fields(line);
    std::string range;
    std::string perms;
    fields >> range >> perms;
    if (perms.compare(0, 2, "rw") != 0) continue;
    const std::size_t dash = range.find('-');
    const char* at = reinterpret_cast<const char*>(std::stoull(range.substr(0, dash), nullptr, 16));
    const char* end = reinterpret_cast<const char*>(std::stoull(range.substr(dash + 1), nullptr, 16));
    for (; at + text.size() <= end; ++at) {
      at = static_cast<const char*>(memchr(at, text[0], static_cast<std::size_t>(end - at)));
      if (at == nullptr || at + text.size() > end) break;
      if (at != text.data() && std::memcmp(at, text.data(), text.size()) == 0) ++count;
    }
  }
  return count;
}

// The marks the call left in its own frame and deep below are nowhere in the process's memory
// (the thread's stack, which the C library keeps for the next thread, among it): once the caller
// hears that the call returned; and, for a call given up at the deadline, once its thread has let
// go of the job, within a bound.
TEST(BoundedCall, CallLeavesNothingOnItsStack) {
  const std::string mark = Mark();
  {
    auto job = std::make_shared<MarkJob>();
    std::error_code ec;
    ASSERT_EQ(CallBefore(Clock::now() + std::chrono::seconds(30), job, &LeaveMarks, ec),
              CallEnd::kDone);
    EXPECT_FALSE(ec);
    EXPECT_EQ(CopiesInMemory(mark), 0);
  }
  const LetGoCall<MarkJob> call = CallAndLetGo<MarkJob>(
      std::chrono::milliseconds(500), std::chrono::milliseconds(50), &LeaveMarks);
  ASSERT_EQ(call.end, CallEnd::kGivenUp);
  const Clock::time_point bound = Clock::now() + std::chrono::seconds(30);
  WaitForRelease(call.job, bound);
  ASSERT_TRUE(call.job.expired());
  // The thread wipes its stack right after it lets go of the job.
  int copies = CopiesInMemory(mark);
  while (copies > 0 && Clock::now() < bound) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    copies = CopiesInMemory(mark);
  }
  EXPECT_EQ(copies, 0);
}

// The wipe itself, on a stack the test owns (the C library leaves such a stack as the thread
// left it): below the frame that made the call, every mark is gone; the frame above keeps its own;
// and no page below the deepest one the call used is touched, also when a second thread runs the
// same call on the same stack, as the C library hands an ended thread's stack to the next.
TEST(BoundedCall, WipeReachesWhatTheCallUsedAndNoFurther) {
  const std::string mark = Mark();
  test::OwnStack stack;
  ASSERT_TRUE(stack.Ready());
  bool above_kept = false;
  auto run = [&above_kept] {
    volatile unsigned char above[kMarkSize];
    WriteMark(above);
    MarkJob job;
    update::proxy::CallThenWipeStack(
        [](void* context) noexcept { LeaveMarks(*static_cast<MarkJob*>(context)); }, &job);
    above_kept = true;
    for (std::size_t i = 0; i < kMarkSize; ++i) above_kept = above_kept && above[i] == MarkByte(i);
  };
  const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  std::vector<std::size_t> in_memory;
  for (int thread = 0; thread < 2; ++thread) {
    ASSERT_TRUE(stack.Run(run));
    EXPECT_TRUE(above_kept);
    in_memory.push_back(stack.PagesInMemory(test::OwnStack::kSize));
  }
  // The call went 200 KiB down the 1 MiB stack, the second thread no deeper than the first.
  EXPECT_GT(in_memory[0], 200 * 1024 / page);
  EXPECT_LT(in_memory[0], test::OwnStack::kSize / 2 / page);
  EXPECT_EQ(in_memory[1], in_memory[0]);
  EXPECT_EQ(stack.Count(mark), 0);
}

}  // namespace
