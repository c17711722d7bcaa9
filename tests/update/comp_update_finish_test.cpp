// The run marks itself finished on every way out, also when the report of its own failure
// throws: the progress monitor waits for that mark, and the process holds its lock until then.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "comp_update.h"
#include "config_responder.h"

namespace {

std::atomic<int> log_lines{0};

}  // namespace

// Every log line throws, as a log writer that cannot get memory for its line would: the run's
// first line throws inside the run, and the line that reports that failure throws in its turn.
extern "C" void __wrap_vlkc_write_logv(const char*, int, const char*, const char*, int,
                                       const char* format, ...) {
  ++log_lines;
  throw std::runtime_error(format);
}

namespace {

TEST(RunFinish, FinishedWhenTheFailureReportThrows) {
  // A configuration that does not parse makes the run log at once.
  test_support::ConfigResponder responder({{test_support::kSystemCode, {test_support::kUnparsable}}});
  update::ComponentUpdate run;
  EXPECT_THROW(run.Start(), std::runtime_error);
  EXPECT_EQ(log_lines.load(), 2);
  ASSERT_TRUE(run.Finished());
  EXPECT_TRUE(run.HasUpdateError());
  // The monitor's wait ends at once with the count complete.
  EXPECT_EQ(run.GetProgress().WaitUpdate(), 100u);
}

}  // namespace
