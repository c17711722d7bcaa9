// Sends the process's log lines to a file of the test and reads them back.
#pragma once

#include <fstream>
#include <string>
#include <vector>

#include "vlkc_log.h"

namespace update::component::testing {

class LogCapture {
 public:
  explicit LogCapture(std::string path = "/tmp/component-test.log") : path_(std::move(path)) {
    std::ofstream(path_, std::ios::trunc).flush();
    vlkc_set_log_module(16);
    vlkc_set_full_log_file(path_.c_str());
  }
  // Every line written since the capture began or was last cleared.
  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    std::ifstream in(path_);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // Lines that contain text.
  std::vector<std::string> Matching(const std::string& text) const {
    std::vector<std::string> found;
    for (const std::string& line : Lines()) {
      if (line.find(text) != std::string::npos) found.push_back(line);
    }
    return found;
  }
  void Clear() const { std::ofstream(path_, std::ios::trunc).flush(); }

 private:
  std::string path_;
};

}  // namespace update::component::testing
