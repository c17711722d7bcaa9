// Names under "slow.test" resolve to 127.0.0.1, late: the sandbox's resolver is pointed at
// the slow DNS stand-in (tests/peers/proxy_peer/slow_dns.py).
#pragma once

#include <fstream>
#include <memory>
#include <string>

#include "child.h"
#include "real_proxies.h"

namespace test {

class SlowDns {
 public:
  explicit SlowDns(const std::string& delay_seconds) {
    if (!InSandbox()) return;
    child_ = std::make_unique<Child>(
        std::vector<std::string>{"/usr/bin/python3", "-S",
                                 SourceDir() + "/tests/peers/proxy_peer/slow_dns.py", "--delay",
                                 delay_seconds},
        true);
    std::ofstream("/etc/resolv.conf", std::ios::trunc)
        << "nameserver 127.0.0.1\noptions timeout:5 attempts:1\n";
  }
  bool Ready() const { return child_ && child_->Line() == "ready"; }

 private:
  std::unique_ptr<Child> child_;
};

}  // namespace test
