// Runs the stand-in configuration service for the length of one test.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "support/peer.h"

class ConfigServiceProcess {
 public:
  // args: extra command-line arguments; --record and --ready are added here.
  explicit ConfigServiceProcess(std::vector<std::string> args);
  ~ConfigServiceProcess();
  ConfigServiceProcess(const ConfigServiceProcess&) = delete;
  ConfigServiceProcess& operator=(const ConfigServiceProcess&) = delete;

  bool started() const { return peer_ != nullptr; }
  // Raw requests received so far with this extension ("ipc" or "http"), in arrival order.
  std::vector<std::string> Requests(const std::string& ext) const;

  static std::string FixtureDir();

 private:
  std::string dir_;
  std::unique_ptr<test_support::Peer> peer_;
};

// A directory of text-format fixtures written by the test: {code, text}.
std::string WriteFixtures(const std::vector<std::pair<int, std::string>>& files);
