/*
 * Exercises the network lookups inside the sandbox's own network namespace. The Net fixture builds
 * veth links, addresses and permanent neighbour entries once per suite, then clears every default
 * route before each test, so each test adds exactly the routes it checks. The pure parsing helpers
 * need no setup. The port-to-owner lookups use a loopback listener and a forked client. The
 * public-address query runs against a local TLS echo server whose reply body and status are
 * rewritten through files before each call, and its log file is read back to check the failure
 * messages.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "net_util.h"
#include "settings.h"
#include "support/files.h"
#include "support/peer.h"
#include "vlkc_log.h"

namespace {

// An ASSERT inside a void helper only returns from the helper, so a failed command marks the test
// failed while the caller keeps running.
void sh(const std::string& cmd) { ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd; }

// A missing file leaves the stream failed and yields an empty string, with no error.
std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Two veth pairs in the sandbox's own network namespace: a "wired" one with two IPv4 addresses
// and a gateway, and a "VPN" one whose default route comes first.
class Net : public ::testing::Test {
 protected:
  // Runs once per suite, and the command's status is not checked, so links left from an earlier
  // run do not stop the suite; nodad keeps the IPv6 address from waiting on duplicate-address
  // detection.
  static void SetUpTestSuite() {
    std::system(
        "ip link add vwired type veth peer name vwired-p && "
        "ip link add vtun type veth peer name vtun-p && "
        "ip link add v6only type veth peer name v6only-p && "
        "for l in vwired vwired-p vtun vtun-p v6only v6only-p; do ip link set $l up; done && "
        "ip link set vwired address 00:1a:2b:3c:4d:5e && "
        "ip addr add 10.0.0.2/24 dev vwired && ip addr add 10.0.0.3/24 dev vwired && "
        "ip addr add 10.8.0.2/24 dev vtun && ip addr add fd02::2/64 dev v6only nodad && "
        "ip neigh add 10.0.0.10 lladdr 00:aa:bb:cc:dd:10 dev vwired nud permanent && "
        "ip neigh add 10.0.0.1 lladdr 00:AA:BB:CC:DD:01 dev vwired nud permanent");
    // /sys shows the interfaces of the namespace that mounts it.
    mount("sysfs", "/sys", "sysfs", 0, nullptr);
  }
  // Deletes static routes and up to two default routes; the trailing true keeps sh from failing
  // when nothing is there, so every test starts with no default route.
  void SetUp() override { sh("ip route flush table main proto static; ip route del default 2>/dev/null; ip route del default 2>/dev/null; true"); }
};

TEST_F(Net, DefaultInterfaceIsTheFirstDefaultRoute) {
  // With no default route the interface name is empty, and an address lookup for that empty name
  // is empty too.
  EXPECT_EQ(base::get_default_interface(), "");
  EXPECT_EQ(base::get_ip_from_interface(base::get_default_interface()), "");

  // vtun's metric 10 sorts before vwired's 100, so vtun is expected as the default interface even
  // though only vwired has a gateway.
  sh("ip route add default dev vtun metric 10 && ip route add default via 10.0.0.1 dev vwired metric 100");
  EXPECT_EQ(base::get_default_interface(), "vtun");
  // Seeded with a stale element to show that the call replaces the set instead of adding to it.
  std::set<std::string> ifs{"stale"};
  ASSERT_TRUE(base::get_default_gateway_interface_list(&ifs));
  EXPECT_EQ(ifs, (std::set<std::string>{"vtun", "vwired"}));
  EXPECT_FALSE(base::get_default_gateway_interface_list(nullptr));

  // Only the line with the gateway flag counts as a gateway (flags 0003, not 0001).
  std::list<std::string> gws{"stale"};
  ASSERT_TRUE(base::get_default_gateway_ip_list(&gws));
  EXPECT_EQ(gws, (std::list<std::string>{"10.0.0.1"}));
  std::list<std::string> macs;
  ASSERT_TRUE(base::get_default_gateway_mac_list(&macs));
  // The MAC is taken from the gateway's neighbour entry and expected in lower case with dashes.
  EXPECT_EQ(macs, (std::list<std::string>{"00-aa-bb-cc-dd-01"}));
  EXPECT_FALSE(base::get_default_gateway_ip_list(nullptr));
  EXPECT_FALSE(base::get_default_gateway_mac_list(nullptr));

  sh("ip route del default dev vtun");
  // With vtun's route gone, vwired is the default, and its address is the first of its two,
  // 10.0.0.2.
  EXPECT_EQ(base::get_default_interface(), "vwired");
  EXPECT_EQ(base::get_ip_from_interface(base::get_default_interface()), "10.0.0.2");
}

// A gateway with no neighbour entry keeps its place in the MAC list as an empty string, so both
// lists stay aligned in metric order (5 before 9).
TEST_F(Net, GatewayWithoutNeighbourKeepsItsPosition) {
  sh("ip route add default via 10.0.0.77 dev vwired metric 5 && ip route add default via 10.0.0.1 dev vwired metric 9");
  std::list<std::string> gws, macs;
  ASSERT_TRUE(base::get_default_gateway_ip_list(&gws));
  EXPECT_EQ(gws, (std::list<std::string>{"10.0.0.77", "10.0.0.1"}));
  ASSERT_TRUE(base::get_default_gateway_mac_list(&macs));
  EXPECT_EQ(macs, (std::list<std::string>{"", "00-aa-bb-cc-dd-01"}));
}

// One lookup, each argument with the answer it must give.
struct Lookup {
  // The function under test; each argument is passed to it in turn.
  std::string (*find)(const std::string&);
  std::vector<std::pair<const char*, const char*>> answers;
};

// Each mismatch is reported with its argument, so one table can hold many cases.
void ExpectAnswers(const Lookup& lookup) {
  for (const auto& [argument, answer] : lookup.answers) {
    EXPECT_EQ(lookup.find(argument), answer) << argument;
  }
}

TEST_F(Net, InterfaceAddresses) {
  // v6only has only an IPv6 address and nosuch does not exist, so both give an empty string.
  ExpectAnswers({&base::get_ip_from_interface,
                 {{"vwired", "10.0.0.2"},  // first of two
                  {"v6only", ""}, {"nosuch", ""}, {"lo", "127.0.0.1"}}});
  // Only a whole IPv4 address matches: the partial 10.8.0 and the IPv6 fd02::2 find no interface.
  ExpectAnswers({&base::get_interface_from_ip,
                 {{"10.0.0.3", "vwired"}, {"10.8.0.2", "vtun"}, {"10.8.0", ""}, {"fd02::2", ""}}});
}

TEST_F(Net, HardwareAddresses) {
  ExpectAnswers({&base::get_mac_from_interface, {{"vwired", "00-1a-2b-3c-4d-5e"}, {"", ""}, {"nosuch", ""}}});
  // Rows for 10.0.0.10 and 10.0.0.1: the exact address decides, never a prefix.
  ExpectAnswers({&base::get_mac_from_ip,
                 {{"10.0.0.1", "00-aa-bb-cc-dd-01"}, {"10.0.0.10", "00-aa-bb-cc-dd-10"}, {"10.0.0.100", ""}, {"", ""}}});
}

TEST(NetPure, IpToUint) {
  const struct { const char* text; unsigned value; } cases[] = {
      {"192.168.1.1", 0xC0A80101u}, {"0.0.0.0", 0},          {"10.0.0", 0},
      {"a.b.c.d", 0},               {"1.2.256.4", 0x01030004u},  // spills over
      {"255.255.255.255", 0xFFFFFFFFu}};
  for (const auto& c : cases) EXPECT_EQ(base::ip_to_uint(c.text), c.value) << c.text;
  EXPECT_EQ(base::ip_to_uint(nullptr), 0u);
}

TEST(NetPure, PortFromAddress) {
  // Nothing after the separator and no separator both give -1, while digits the base cannot read
  // give 0; 0277 in base 16 is 2*256 + 7*16 + 7 = 631.
  EXPECT_EQ(base::get_port_from_address("0100007F:", 16, ':'), -1);
  EXPECT_EQ(base::get_port_from_address("0100007F:0277", 16, ':'), 631);
  EXPECT_EQ(base::get_port_from_address("0100007F", 16, ':'), -1);
  EXPECT_EQ(base::get_port_from_address("host:zz", 16, ':'), 0);
  EXPECT_EQ(base::get_port_from_address("10.0.0.1|8080", 10, '|'), 8080);
}

TEST(NetTcp, OwnerOfAPort) {
  int lsock = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(lsock, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // sin_port is still zero from the value-initialization, so the kernel picks a free port;
  // getsockname reads it back into a.
  ASSERT_EQ(bind(lsock, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  ASSERT_EQ(listen(lsock, 1), 0);
  socklen_t len = sizeof(a);
  getsockname(lsock, reinterpret_cast<sockaddr*>(&a), &len);
  const int port = ntohs(a.sin_port);

  // Seeded so the test can see the value replaced on success and emptied on the failed lookup
  // below.
  std::string inode = "stale";
  ASSERT_TRUE(base::get_inode_from_port(port, &inode, base::LOCAL_PORT));
  EXPECT_NE(inode, "0");
  // The listener's inode must appear among this process's descriptors, while "1" matches none and
  // a missing directory gives false.
  EXPECT_TRUE(base::find_inode_in_fd(inode, "/proc/self/fd/"));
  EXPECT_FALSE(base::find_inode_in_fd("1", "/proc/self/fd/"));
  EXPECT_FALSE(base::find_inode_in_fd(inode, "/nonexistent/"));
  EXPECT_EQ(base::get_pid_from_port(port, base::LOCAL_PORT), getpid());
  // No socket has this port as its remote end yet, so the remote lookup fails and clears the
  // inode.
  EXPECT_FALSE(base::get_inode_from_port(port, &inode, base::REMOTE_PORT));
  EXPECT_EQ(inode, "");
  EXPECT_EQ(base::get_pid_from_port(-1, base::LOCAL_PORT), -1);
  EXPECT_FALSE(base::get_inode_from_port(-1, &inode, base::LOCAL_PORT));
  EXPECT_FALSE(base::get_inode_from_port(port, nullptr, base::LOCAL_PORT));

  // A child holds the connecting end; its socket is found through the remote port.
  int ready[2];
  // The child writes one byte only after its connect succeeds, so the parent queries only when the
  // connection exists.
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  if (child == 0) {
    int c = socket(AF_INET, SOCK_STREAM, 0);
    // a holds the listener's address and port as filled in by getsockname.
    if (connect(c, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) _exit(1);
    if (write(ready[1], "x", 1) != 1) _exit(1);
    // Keeps the child, and so its socket, alive until the SIGKILL below.
    pause();
    _exit(0);
  }
  char x;
  ASSERT_EQ(read(ready[0], &x, 1), 1);
  // The child's socket has the listener's port as its remote end, so its pid is expected.
  EXPECT_EQ(base::get_pid_from_port(port, base::REMOTE_PORT), child);
  kill(child, SIGKILL);
  // Reaped before the last check, so the child's socket no longer has an owner.
  waitpid(child, nullptr, 0);
  close(lsock);
  close(ready[0]);
  close(ready[1]);
  // Only a TIME_WAIT or closed row may be left: no owner.
  EXPECT_EQ(base::get_pid_from_port(port, base::REMOTE_PORT), -1);
}

// The echo service of the public-address lookup, played by a local TLS server under the
// setting's host name, with a CA added to the system's trust bundle inside the sandbox.
class PublicIp : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string url = settings::public_ip_url;
    std::string host = url.substr(8, url.find('/', 8) - 8);
    // Makes a CA and a server certificate for host with a matching subjectAltName, appends the CA
    // to the system bundle, and maps host to loopback.
    sh("mkdir -p /tmp/echo && cd /tmp/echo && "
       "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=echo-test-ca 2>/dev/null && "
       "openssl req -newkey rsa:2048 -nodes -keyout srv.key -out srv.csr -subj /CN=" + host + " 2>/dev/null && "
       "printf 'subjectAltName=DNS:" + host + "\\n' > ext && "
       "openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out srv.pem -days 2 -extfile ext 2>/dev/null && "
       "cat ca.pem >> /etc/ssl/certs/ca-certificates.crt && "
       "echo '127.0.0.1 " + host + "' >> /etc/hosts");
    // The library log goes to the file that log() reads back.
    vlkc_set_log_file("ident_net.log");
    vlkc_set_log_module(16);
    // The server is given its certificate, key, port 443 and the body, status and ready paths;
    // Peer gets the ready path and a five-second limit.
    server_ = new test_support::Peer(
        {"/usr/bin/python3", test_support::SourceDir() + "/tests/base/ident/echo_server.py",
         "/tmp/echo/srv.pem", "/tmp/echo/srv.key", "443", "/tmp/echo/body", "/tmp/echo/status",
         "/tmp/echo/ready"},
        "/tmp/echo/ready", std::chrono::seconds(5));
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  // Truncates and rewrites both files before each query, so a shorter body leaves no tail from an
  // earlier one.
  static void answer(const std::string& body, int status = 200) {
    std::ofstream("/tmp/echo/body", std::ios::binary | std::ios::trunc) << body;
    std::ofstream("/tmp/echo/status", std::ios::trunc) << status;
  }
  // The log builds up across the suite, so searches find messages from earlier calls too.
  static std::string log() { return slurp("/var/log/velkarin/ident_net.log"); }
  static test_support::Peer* server_;
};
test_support::Peer* PublicIp::server_ = nullptr;

TEST_F(PublicIp, BodyIsReturnedOnlyWhenItIsAnAddress) {
  ASSERT_EQ(access("/tmp/echo/ready", F_OK), 0);
  // The body is expected back only when it is exactly an address, with no trailing newline; a zone
  // suffix is accepted and the HTTP status is ignored.
  const struct { std::string body; int status; std::string expect; } cases[] = {
      {"203.0.113.7", 200, "203.0.113.7"},
      {"2001:db8::1", 200, "2001:db8::1"},
      {"fe80::1%eth0", 200, "fe80::1%eth0"},
      {"203.0.113.7\n", 200, ""},
      {"<html>Not Found</html>", 404, ""},
      {"203.0.113.7", 500, "203.0.113.7"},  // the status is not looked at
      {"", 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    answer(c.body, c.status);
    EXPECT_EQ(base::get_public_ip(), c.expect);
  }
  // At least one rejected body must have logged the parse failure.
  EXPECT_NE(log().find("Failed to parse returned IP address: Invalid argument"), std::string::npos)
      << log();
}

TEST_F(PublicIp, UntrustedServerFails) {
  // Without the CA in the bundle the certificate is not accepted.
  sh("cp /etc/ssl/certs/ca-certificates.crt /tmp/echo/bundle && "
     "head -n -$(wc -l < /tmp/echo/ca.pem) /tmp/echo/bundle > /etc/ssl/certs/ca-certificates.crt");
  answer("203.0.113.7");
  EXPECT_EQ(base::get_public_ip(), "");
  EXPECT_NE(log().find("Failed to query public IP (code 60)"), std::string::npos) << log();
  // Restoring the bundle makes the same body succeed again.
  sh("cp /tmp/echo/bundle /etc/ssl/certs/ca-certificates.crt");
  EXPECT_EQ(base::get_public_ip(), "203.0.113.7");
}

}  // namespace
