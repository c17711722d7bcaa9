// Names under "slow.test" resolve to 127.0.0.1, late: the sandbox's resolver is pointed at
// the slow DNS stand-in (tests/peers/proxy_peer/slow_dns.py).
#pragma once

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "real_proxies.h"
#include "support/files.h"
#include "support/peer.h"

namespace test {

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
