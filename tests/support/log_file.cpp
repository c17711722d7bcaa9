/*
 * Lets tests read what the program logs. LogFile points the full log at a file of its own, and
 * ProgramLog sets the root log file; each empties its file first. Every read goes back to the
 * file, so it sees all lines written since the last Clear.
 */
#include "support/log_file.h"

#include <fstream>
#include <sstream>

#include "support/files.h"
#include "vlkc_log.h"

namespace test_support {

namespace {

std::vector<std::string> LinesOf(const std::string& path) {
  std::vector<std::string> lines;
  std::istringstream in(ReadFile(path));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> MatchingIn(const std::string& path, const std::string& a,
                                    const std::string& b) {
  std::vector<std::string> found;
  for (const std::string& line : LinesOf(path)) {
    // A line is kept only if it holds both a and b, in any order. An empty a or b matches every
    // line.
    if (line.find(a) != std::string::npos && line.find(b) != std::string::npos) found.push_back(line);
  }
  return found;
}

// The temporary stream truncates the file when it opens and closes it at the end of the statement.
void Empty(const std::string& path) { std::ofstream(path, std::ios::trunc).flush(); }

}  // namespace

LogFile::LogFile(std::string path) : path_(std::move(path)) {
  // The file is emptied before logging is pointed at it, so lines from an earlier run are not read
  // as this test's.
  Clear();
  vlkc_set_log_module(16);
  vlkc_set_full_log_file(path_.c_str());
}

std::string LogFile::Text() const { return ReadFile(path_); }
std::vector<std::string> LogFile::Lines() const { return LinesOf(path_); }
std::vector<std::string> LogFile::Matching(const std::string& a, const std::string& b) const {
  return MatchingIn(path_, a, b);
}
std::size_t LogFile::Find(const std::string& text, std::size_t from) const {
  return Text().find(text, from);
}
void LogFile::Clear() const { Empty(path_); }

ProgramLog::ProgramLog() {
  vlkc_set_root_log_file("update.log");
  vlkc_set_log_module(16);
  Clear();
}

std::string ProgramLog::Text() { return ReadFile(kPath); }
std::vector<std::string> ProgramLog::Lines() { return LinesOf(kPath); }
std::vector<std::string> ProgramLog::Matching(const std::string& a, const std::string& b) {
  return MatchingIn(kPath, a, b);
}
std::size_t ProgramLog::Find(const std::string& text, std::size_t from) {
  return Text().find(text, from);
}
void ProgramLog::Clear() { Empty(kPath); }

}  // namespace test_support
