// Runs the stand-in configuration service with fixtures written by the test, for one scope.
#pragma once

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

class ConfigStandIn {
 public:
  // fixtures: {request code, text-format message}; mode: "normal", "silent" or "garbage".
  // http: also serve the loopback HTTP form (port in the suite's port file).
  ConfigStandIn(const std::vector<std::pair<int, std::string>>& fixtures, const std::string& mode = "normal",
                bool http = false) {
    const std::string dir = "/tmp/cfg-fixtures";
    std::system(("rm -rf " + dir + " /tmp/cfg-ready && mkdir -p " + dir + " /var/run/velkarin").c_str());
    for (const auto& f : fixtures) std::ofstream(dir + "/" + std::to_string(f.first) + ".txtpb") << f.second;
    const std::string exe = std::string(std::getenv("VLK_BINARY_DIR")) + "/tests/peers/config_service/config_service";
    pid_ = fork();
    if (pid_ == 0) {
      if (http)
        execl(exe.c_str(), exe.c_str(), "--fixtures", dir.c_str(), "--mode", mode.c_str(), "--ready",
              "/tmp/cfg-ready", "--http-port", "0", static_cast<char*>(nullptr));
      else
        execl(exe.c_str(), exe.c_str(), "--fixtures", dir.c_str(), "--mode", mode.c_str(), "--ready",
              "/tmp/cfg-ready", static_cast<char*>(nullptr));
      _exit(127);
    }
    for (int i = 0; i < 400 && access("/tmp/cfg-ready", F_OK) != 0; ++i) usleep(5000);
  }
  ~ConfigStandIn() {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  ConfigStandIn(const ConfigStandIn&) = delete;
  ConfigStandIn& operator=(const ConfigStandIn&) = delete;
  bool ready() const { return access("/tmp/cfg-ready", F_OK) == 0; }

 private:
  pid_t pid_ = -1;
};

// Program files of the suite's modules under /opt/velkarin: present exactly as listed.
inline void install_programs(const std::vector<std::string>& names) {
  for (const char* n : {"vulscan", "vmon", "vpn", "iked", "ztproxy"}) unlink((std::string("/opt/velkarin/") + n).c_str());
  mkdir("/opt/velkarin", 0755);
  for (const auto& n : names) std::ofstream("/opt/velkarin/" + n) << "";
}
