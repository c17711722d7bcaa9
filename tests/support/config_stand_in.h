// Runs the stand-in configuration service with fixtures written by the test, for one scope.
#pragma once

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/files.h"
#include "support/peer.h"

namespace test_support {

class ConfigStandIn {
 public:
  // fixtures: {request code, text-format message}; mode: "normal", "silent" or "garbage".
  // http: also serve the loopback HTTP form (port in the suite's port file).
  ConfigStandIn(const std::vector<std::pair<int, std::string>>& fixtures, const std::string& mode = "normal",
                bool http = false) {
    const std::string dir = "/tmp/cfg-fixtures";
    std::system(("rm -rf " + dir + " /tmp/cfg-ready && mkdir -p " + dir + " /var/run/velkarin").c_str());
    for (const auto& f : fixtures) std::ofstream(dir + "/" + std::to_string(f.first) + ".txtpb") << f.second;
    const std::string exe = BinaryDir() + "/tests/peers/config_service/config_service";
    std::vector<std::string> argv = {exe, "--fixtures", dir, "--mode", mode, "--ready", "/tmp/cfg-ready"};
    if (http) argv.insert(argv.end(), {"--http-port", "0"});
    peer_ = std::make_unique<Peer>(argv, "/tmp/cfg-ready", std::chrono::seconds(2));
  }
  ConfigStandIn(const ConfigStandIn&) = delete;
  ConfigStandIn& operator=(const ConfigStandIn&) = delete;
  bool ready() const { return access("/tmp/cfg-ready", F_OK) == 0; }

 private:
  std::unique_ptr<Peer> peer_;
};

// Program files of the suite's modules under /opt/velkarin: present exactly as listed.
inline void install_programs(const std::vector<std::string>& names) {
  for (const char* n : {"vulscan", "vmon", "vpn", "iked", "ztproxy"}) unlink((std::string("/opt/velkarin/") + n).c_str());
  mkdir("/opt/velkarin", 0755);
  for (const auto& n : names) std::ofstream("/opt/velkarin/" + n) << "";
}

}  // namespace test_support
