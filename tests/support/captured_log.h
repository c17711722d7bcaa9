// The lines the code under test logged, held in memory: a program that links test_captured_log
// gets every vlkc_write_logv call here instead of in the suite's log writer.
#pragma once

#include <string>
#include <vector>

namespace test_support {

struct LogLine {
  int level;
  std::string path;    // the source file as the compiler named it
  std::string source;  // its base name without extension, as the log writer prints it
  std::string message;
};

// Every line logged since the last ClearLog().
std::vector<LogLine> LoggedLines();
void ClearLog();
// Whether a line with this level, source and message was logged.
bool Logged(int level, const std::string& source, const std::string& message);
// The lines logged, in order, one per line (for failure output).
std::string LogText();

}  // namespace test_support
