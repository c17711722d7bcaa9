// The start time read from /proc/PID/stat, by which a process is told from a later one that took
// its ID where the kernel has no process descriptors.
#include "component/process_start.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace update::component {
namespace {

// A stat line of `name` whose field 22 is `start`, the other fields as the kernel writes them.
std::string Stat(const std::string& name, const std::string& start) {
  return "1234 (" + name + ") S 1 1234 1234 0 -1 4194560 1039 0 0 0 2 1 0 0 20 0 1 0 " + start +
         " 8957952 1203 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 3 0 0 0 0 0\n";
}

TEST(ProcessStart, StatLines) {
  struct Case {
    std::string name;
    std::string stat;
    std::optional<std::uint64_t> start;
  };
  const std::vector<Case> cases = {
      {"plain", Stat("vmon", "84215"), 84215},
      // The command name is the process's own choice: spaces, parentheses and digits in it do
      // not shift the fields, since they are counted after the last ')'.
      {"spaces in the name", Stat("a b c d e f g h i j k l m n o p q r s t", "77"), 77},
      {"parentheses in the name", Stat("x) S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 99 (", "5"), 5},
      {"empty name", Stat("", "6"), 6},
      {"largest", Stat("vmon", "18446744073709551615"), 18446744073709551615ull},
      {"past the largest", Stat("vmon", "18446744073709551616"), std::nullopt},
      {"not a number", Stat("vmon", "12a"), std::nullopt},
      {"negative", Stat("vmon", "-5"), std::nullopt},
      {"two spaces", "1 (x) S  1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20\n", std::nullopt},
      {"field 22 last, with the line end", "1 (x) S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 42\n", 42},
      {"field 22 last, without it", "1 (x) S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 42", 42},
      {"too few fields", "1 (x) S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18\n", std::nullopt},
      {"no parenthesis", "1 x S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 42\n", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(StatStartTime(c.stat), c.start);
  }
}

std::uint64_t StartTimeFromShell(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  for (int i = 3; i <= 22; ++i) fields >> field;
  return std::stoull(field);
}

TEST(ProcessStart, RunningAndEndedProcesses) {
  const auto self = ProcessStartTime(getpid());
  ASSERT_TRUE(self.has_value());
  EXPECT_EQ(*self, StartTimeFromShell(getpid()));

  const pid_t child = fork();
  if (child == 0) {
    pause();
    _exit(0);
  }
  ASSERT_GT(child, 0);
  const auto started = ProcessStartTime(child);
  ASSERT_TRUE(started.has_value());
  EXPECT_GE(*started, *self);
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  EXPECT_EQ(ProcessStartTime(child), std::nullopt);
}

}  // namespace
}  // namespace update::component
