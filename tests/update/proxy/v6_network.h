// An IPv6 network in the sandbox's own network namespace, for the tests of the connect: a veth
// pair whose end holds the global address kLocalV6 (a connect to it with no listener is refused),
// and a route for kBlackHoleV6's network through a neighbour entry with a link address that no
// one has, so that a connect there waits without an answer, as on a path where IPv6 is broken.
#pragma once

#include <cstdlib>
#include <fstream>
#include <string>

namespace test {

inline constexpr char kLocalV6[] = "2001:db8:1::2";
inline constexpr char kBlackHoleV6[] = "2001:db8:2::1";
inline constexpr char kBlackHoleV6Second[] = "2001:db8:2::2";

// Whether this process has a network namespace of its own, as the sandbox gives it: no
// interface but loopback. A setting changed here must never reach the host's network.
inline bool PrivateNetwork() {
  std::ifstream devices("/proc/self/net/dev");
  if (!devices) return false;
  std::string line;
  int others = 0;
  int seen = 0;
  while (std::getline(devices, line)) {
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;  // the two heading lines
    ++seen;
    const std::size_t start = line.find_first_not_of(' ');
    if (line.compare(start, colon - start, "lo") != 0) ++others;
  }
  return seen > 0 && others == 0;
}

// The veth pair and the black-hole route while the object lives: other tests of the same
// program tell the sandbox by its having loopback alone.
class V6Network {
 public:
  V6Network()
      : ready_(PrivateNetwork() &&
               std::system(
                   "ip link add vlk6a type veth peer name vlk6b && ip link set vlk6a up && "
                   "ip link set vlk6b up && ip -6 addr add 2001:db8:1::2/64 dev vlk6a nodad && "
                   "ip -6 neigh add fe80::99 lladdr 02:00:00:00:00:99 dev vlk6a nud permanent && "
                   "ip -6 route add 2001:db8:2::/64 via fe80::99 dev vlk6a") == 0) {}
  ~V6Network() {
    // Deleting one end deletes the pair, its address and the route through it.
    if (ready_) (void)std::system("ip link del vlk6a");
  }
  V6Network(const V6Network&) = delete;
  V6Network& operator=(const V6Network&) = delete;

  bool ready() const { return ready_; }

 private:
  bool ready_;
};

// Appends name lines to the sandbox's /etc/hosts (an overlay).
inline void AddHosts(const std::string& lines) {
  std::ofstream hosts("/etc/hosts", std::ios::app);
  hosts << lines;
}

}  // namespace test
