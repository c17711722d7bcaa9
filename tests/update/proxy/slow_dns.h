// Name servers for the sandbox's resolver: names under "slow.test" resolve to 127.0.0.1, late
// (the slow DNS stand-in, tests/peers/proxy_peer/slow_dns.py); or name servers that never answer
// at all.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "real_proxies.h"
#include "support/files.h"
#include "support/peer.h"

namespace test {

// The sandbox's resolver setting, put back when the object goes.
class KeptResolvConf {
 public:
  KeptResolvConf() {
    std::ifstream in("/etc/resolv.conf");
    std::stringstream text;
    text << in.rdbuf();
    saved_ = text.str();
  }
  ~KeptResolvConf() { std::ofstream("/etc/resolv.conf", std::ios::trunc) << saved_; }
  KeptResolvConf(const KeptResolvConf&) = delete;
  KeptResolvConf& operator=(const KeptResolvConf&) = delete;

 private:
  std::string saved_;
};

// The line of a lookup given up at its deadline (proxy/lookup.h): `role` "proxy" or "target".
inline std::string NoAnswer(const std::string& role, const std::string& host) {
  return "Failed to resolve " + role + " host: the name lookup of " + host +
         " got no answer within the attempt's time";
}

// `count` name servers that never answer, on port 53 of 127.0.0.1, 127.0.0.2, ...: a UDP socket
// each that takes the queries and replies nothing (a port where nothing listens would refuse at
// once). The sandbox's resolv.conf names them all, with `options` ("timeout:30" makes the
// resolver wait 30 s for each); the setting before is put back when the object goes.
class SilentNameServers {
 public:
  SilentNameServers(int count, const std::string& options) {
    if (!InSandbox()) return;
    std::string conf;
    for (int i = 1; i <= count; ++i) {
      const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      if (fd < 0) return;
      sockets_.push_back(fd);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(53);
      address.sin_addr.s_addr = htonl(0x7F000000u + static_cast<unsigned>(i));
      if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return;
      conf += "nameserver 127.0.0." + std::to_string(i) + "\n";
    }
    std::ofstream("/etc/resolv.conf", std::ios::trunc) << conf << "options " << options << "\n";
    ready_ = true;
  }
  ~SilentNameServers() {
    for (const int fd : sockets_) close(fd);
  }
  SilentNameServers(const SilentNameServers&) = delete;
  SilentNameServers& operator=(const SilentNameServers&) = delete;

  bool Ready() const { return ready_; }

 private:
  KeptResolvConf kept_;
  std::vector<int> sockets_;
  bool ready_ = false;
};

class SlowDns {
 public:
  explicit SlowDns(const std::string& delay_seconds) {
    if (!InSandbox()) return;
    child_ = std::make_unique<test_support::Peer>(
        std::vector<std::string>{
            "/usr/bin/python3", "-S",
            test_support::SourceDir() + "/tests/peers/proxy_peer/slow_dns.py", "--delay",
            delay_seconds},
        "");
    std::ofstream("/etc/resolv.conf", std::ios::trunc)
        << "nameserver 127.0.0.1\noptions timeout:5 attempts:1\n";
  }
  bool Ready() const { return child_ && child_->ready_text() == "ready"; }

 private:
  std::unique_ptr<test_support::Peer> child_;
};

}  // namespace test
