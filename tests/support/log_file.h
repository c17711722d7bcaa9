// Log files the code under test writes through the suite's log writer, read back by the test.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace test_support {

// A file of the test's own, with module 16; emptied when the capture begins.
class LogFile {
 public:
  explicit LogFile(std::string path);

  const std::string& path() const { return path_; }
  std::string Text() const;
  // Every line written since the capture began or was last cleared.
  std::vector<std::string> Lines() const;
  // Lines holding every given fragment.
  std::vector<std::string> Matching(const std::string& a, const std::string& b = "") const;
  // Position of text at or after from, or npos.
  std::size_t Find(const std::string& text, std::size_t from = 0) const;
  bool Has(const std::string& text) const { return Find(text) != std::string::npos; }
  void Clear() const;

 private:
  std::string path_;
};

// The update program's own log file at its real path (so only inside the sandbox), set up as the
// program sets it up and emptied for each case. There is one such file: its readers are static,
// so helpers without the case's object can read it too.
class ProgramLog {
 public:
  static constexpr char kPath[] = "/var/log/velkarin/update.log";

  ProgramLog();

  static std::string Text();
  static std::vector<std::string> Lines();
  static std::vector<std::string> Matching(const std::string& a, const std::string& b = "");
  static std::size_t Find(const std::string& text, std::size_t from = 0);
  static bool Has(const std::string& text) { return Find(text) != std::string::npos; }
  static void Clear();
};

}  // namespace test_support
