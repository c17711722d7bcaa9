// The driver's jobs on the thread pool: an exception thrown by a job or by anything else on a
// pool thread must not end the process. Each case runs in a child process (a death test), so
// that the std::terminate of an escaped exception shows as a failed case rather than a crash.
#include <stdlib.h>

#include <gtest/gtest.h>

#include <asio/post.hpp>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "client_util.h"
#include "config_responder.h"
#include "support/log_file.h"
#include "updater.h"

namespace update {

class UpdaterTestPeer {
 public:
  static asio::io_context& EventLoop(Updater& updater) { return updater.event_loop; }
};

}  // namespace update

namespace {

using test_support::ConfigResponder;
using test_support::kSystemCode;
using test_support::kUnparsable;

// The program sets up its own log here; the test only reads it.
const char* const kLogFile = test_support::ProgramLog::kPath;

std::string ReadLog() { return test_support::ProgramLog::Text(); }

// Each of the texts stands in the program's log.
void ExpectLogged(const std::vector<std::string>& texts) {
  const std::string log = ReadLog();
  for (const std::string& text : texts) EXPECT_NE(log.find(text), std::string::npos) << text << "\n" << log;
}

class UpdaterJobs : public ::testing::Test {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    std::remove(kLogFile);
  }
};

// A run that reads no configuration ends, completing its progress, which wakes the monitor with
// 100 %. The configuration answers late so that the monitor is surely waiting by then: a monitor
// that starts only after the run has finished reports nothing, and would throw nothing.
void RunWithMonitor(update::Updater& updater, void (*report)(uint64_t)) {
  ConfigResponder responder({{kSystemCode, {kUnparsable}}}, std::chrono::milliseconds(1500));
  updater.PostUpdateRun();
  updater.PostProgressMonitor(report);
  if (!updater.RunJobs()) exit(4);  // a thread refused: no job ran
}

TEST_F(UpdaterJobs, MonitorThatThrowsEndsAloneAndLogged) {
  EXPECT_EXIT(
      {
        update::SetupLogs(false);
        update::Updater updater;
        RunWithMonitor(updater, [](uint64_t) { throw std::runtime_error("report failed"); });
        exit(updater.GetComponentUpdate().Finished() ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "");
  // The run itself went its own way to the end.
  ExpectLogged({"Progress monitor ended unexpectedly: report failed",
                "Failed to retrieve client attributes and config"});
}

TEST_F(UpdaterJobs, MonitorThatThrowsSomethingElse) {
  EXPECT_EXIT(
      {
        update::SetupLogs(false);
        update::Updater updater;
        RunWithMonitor(updater, [](uint64_t) { throw 42; });
        exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_NE(ReadLog().find("Progress monitor ended unexpectedly\n"), std::string::npos);
}

TEST_F(UpdaterJobs, ExceptionOnAPoolThreadLeavesTheOtherJobsRunning) {
  EXPECT_EXIT(
      {
        update::SetupLogs(false);
        update::Updater updater;
        // Posted straight to the loop, past the jobs' own guard, ahead of both jobs.
        asio::post(update::UpdaterTestPeer::EventLoop(updater),
                   [] { throw std::logic_error("loose handler"); });
        RunWithMonitor(updater, update::OnProgressUpdate);
        exit(updater.GetComponentUpdate().Finished() ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "");
  ExpectLogged({"Event loop job ended unexpectedly: loose handler",
                "Failed to retrieve client attributes and config"});
}

}  // namespace
