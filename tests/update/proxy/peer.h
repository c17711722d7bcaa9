// Test-side helpers: the scripted proxy peer and the program's log file.
#pragma once

#include <unistd.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "child.h"
#include "vlkc_log.h"

namespace test {

// The scripted peer (tests/peers/proxy_peer), playing one JSON script on each connection.
class ScriptedPeer {
 public:
  explicit ScriptedPeer(const std::string& script) {
    static std::atomic<int> counter{0};
    record_ = "/tmp/proxy-peer-" + std::to_string(getpid()) + "-" + std::to_string(++counter) +
              ".hex";
    child_ = std::make_unique<Child>(
        std::vector<std::string>{"/usr/bin/python3", "-S",
                                 SourceDir() + "/tests/peers/proxy_peer/proxy_peer.py",
                                 "--record", record_, "--script", script},
        true);
    if (Port().empty()) ADD_FAILURE() << "the scripted peer did not start";
  }
  ~ScriptedPeer() { unlink(record_.c_str()); }

  std::string Port() const { return child_->Line(); }

  // Everything received so far, as lower-case hex.
  std::string Received() const {
    std::ifstream in(record_);
    std::string all, line;
    while (std::getline(in, line)) all += line;
    return all;
  }

  // Stops the peer, so that everything it read is recorded.
  void Stop() { child_->Stop(); }

 private:
  std::string record_;
  std::unique_ptr<Child> child_;
};

inline std::string Hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

constexpr char kLogPath[] = "/var/log/velkarin/update.log";

// Sets up the program's logging once and empties the log file for each case.
class Log {
 public:
  Log() {
    static const bool once = [] {
      vlkc_set_root_log_file("update.log");
      vlkc_set_log_module(16);
      return true;
    }();
    (void)once;
    std::ofstream truncate(kLogPath, std::ios::trunc);
  }

  static std::string Text() {
    std::ifstream in(kLogPath);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  // Position of text after from, or npos.
  static std::size_t Find(const std::string& text, std::size_t from = 0) {
    return Text().find(text, from);
  }
  static bool Has(const std::string& text) { return Find(text) != std::string::npos; }
};

}  // namespace test
