// Real proxies from the system's packages, started on loopback ports with a config written here.
// Only ever run inside the test sandbox: the SOCKS user is added to its private /etc.
#pragma once

#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/process.h"

namespace test {

using test_support::FreePort;
using test_support::Process;
using test_support::WaitForPort;

// Squid checks this account name against its own passwd file, Dante against a system account added
// to /etc, and microsocks takes it on its command line.
constexpr char kProxyUser[] = "proxyuser";
constexpr char kProxyPassword[] = "proxy-secret";

// True only inside a private network namespace that has nothing but loopback.
inline bool InSandbox() {
  // Collects each interface name, the text between a line's leading spaces and its colon (e.g. "
  // lo: 123 ..." gives "lo"); the header lines of /proc/net/dev have no colon and are skipped.
  std::set<std::string> names;
  std::ifstream devices("/proc/net/dev");
  std::string line;
  while (std::getline(devices, line)) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    const auto first = line.find_first_not_of(' ');
    names.insert(line.substr(first, colon - first));
  }
  // An unreadable file leaves the set empty, so the answer is false then, as it is when any
  // interface besides lo exists.
  return names == std::set<std::string>{"lo"};
}

inline std::string ScratchDir(const std::string& name) {
  const std::string dir = "/tmp/proxy-" + name;
  // The mkdir result is ignored so that a directory left by an earlier run is reused. The chmod
  // follows because mkdir's mode is cut down by the umask.
  mkdir(dir.c_str(), 0777);
  chmod(dir.c_str(), 0777);
  return dir;
}

// squid: one process, one port without and one with Basic authentication.
struct Squid {
  // Both ports are taken in the member initializers, so they are known before the constructor body
  // writes them into the config.
  int open_port = FreePort();
  int auth_port = FreePort();
  std::unique_ptr<Process> child;

  Squid() {
    const std::string dir = ScratchDir("squid");
    // basic_ncsa_auth reads this file; the password is stored as an APR1 hash made by openssl.
    test_support::WriteFile(dir + "/passwd", std::string(kProxyUser) + ":" +
                                   test_support::ShellOutput("openssl passwd -apr1 " + std::string(kProxyPassword)) +
                                   "\n");
    // Port "open" lets every request through by its port name; on port "auth" only a request that
    // passes proxy_auth is allowed, and everything else is denied. A shutdown_lifetime of zero
    // keeps Stop from waiting on open connections.
    test_support::WriteFile(dir + "/squid.conf",
              "http_port 127.0.0.1:" + std::to_string(open_port) + " name=open\n"
              "http_port 127.0.0.1:" + std::to_string(auth_port) + " name=auth\n"
              "pid_filename " + dir + "/squid.pid\n"
              "access_log none\n"
              "cache_log " + dir + "/cache.log\n"
              "cache deny all\n"
              "pinger_enable off\n"
              "shutdown_lifetime 0 seconds\n"
              "auth_param basic program /usr/lib/squid/basic_ncsa_auth " + dir + "/passwd\n"
              "acl open_port myportname open\n"
              "acl authed proxy_auth REQUIRED\n"
              "http_access allow open_port\n"
              "http_access allow authed\n"
              "http_access deny all\n");
    // -N keeps squid in the foreground, so the Process is the proxy itself and Stop ends it.
    child = std::make_unique<Process>(
        std::vector<std::string>{"/usr/sbin/squid", "-N", "-f", dir + "/squid.conf"},
        Process::Io::kDiscardOutput);
  }
  // Waits on the open port first; if that fails, the auth port is not waited on.
  bool Ready() const { return WaitForPort(open_port) && WaitForPort(auth_port); }
  void Stop() { child->Stop(); }
};

// dante-server: one process without and one with user/password (a system account).
struct Dante {
  int open_port = FreePort();
  int auth_port = FreePort();
  std::unique_ptr<Process> open, auth;

  Dante() {
    const std::string dir = ScratchDir("dante");
    // The account is added only when getent finds none, so running again does not append a second
    // entry to /etc/passwd or /etc/shadow.
    if (test_support::ShellOutput("getent passwd " + std::string(kProxyUser)).empty()) {
      std::ofstream("/etc/passwd", std::ios::app)
          << kProxyUser << ":x:4242:4242::/nonexistent:/usr/sbin/nologin\n";
      std::ofstream("/etc/shadow", std::ios::app)
          << kProxyUser << ":" << test_support::ShellOutput("openssl passwd -6 " + std::string(kProxyPassword))
          << ":19000:0:99999:7:::\n";
    }
    // Writes one config per name and starts a danted for it. The two instances differ only in
    // their port and socksmethod: none for the open one, username for the one that checks the
    // system account.
    const auto config = [&](const std::string& name, int port, const char* method) {
      const std::string path = dir + "/" + name + ".conf";
      test_support::WriteFile(path, "logoutput: " + dir + "/" + name + ".log\n"
                      "internal: 127.0.0.1 port = " + std::to_string(port) + "\n"
                      "external: 127.0.0.1\n"
                      "clientmethod: none\n"
                      "socksmethod: " + method + "\n"
                      "user.privileged: root\n"
                      "user.unprivileged: nobody\n"
                      "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
                      "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n");
      return std::make_unique<Process>(
          std::vector<std::string>{"/usr/sbin/danted", "-f", path, "-p",
                                   dir + "/" + name + ".pid"},
          Process::Io::kDiscardOutput);
    };
    open = config("open", open_port, "none");
    auth = config("auth", auth_port, "username");
  }
  // True only once both instances accept connections on their ports.
  bool Ready() const { return WaitForPort(open_port) && WaitForPort(auth_port); }
  // Both end side by side: each takes a while.
  void Stop() {
    // Both are signalled before either is waited on, so the two slow shutdowns overlap instead of
    // running one after the other.
    open->Signal(SIGTERM);
    auth->Signal(SIGTERM);
    open->Stop();
    auth->Stop();
  }
};

// microsocks: SOCKS5 with user/password; starts at once.
struct Microsocks {
  int port = FreePort();
  // The child is built in a member initializer; it can use port only because port is declared
  // first and so is initialized first.
  std::unique_ptr<Process> child = std::make_unique<Process>(
      std::vector<std::string>{"/usr/bin/microsocks", "-i", "127.0.0.1", "-p",
                               std::to_string(port), "-u", kProxyUser, "-P", kProxyPassword},
      Process::Io::kDiscardOutput);
  bool Ready() const { return WaitForPort(port); }
  void Stop() { child->Stop(); }
};

// tinyproxy: an HTTP proxy that grants CONNECT with an HTTP/1.0 status line.
struct Tinyproxy {
  int port = FreePort();
  std::unique_ptr<Process> child;

  Tinyproxy() {
    const std::string dir = ScratchDir("tinyproxy");
    test_support::WriteFile(dir + "/tinyproxy.conf", "Port " + std::to_string(port) + "\n"
                                       "Listen 127.0.0.1\n"
                                       "Timeout 60\n"
                                       "MaxClients 10\n"
                                       "Allow 127.0.0.1\n"
                                       "User nobody\n"
                                       "Group nogroup\n"
                                       "LogFile \"" + dir + "/tinyproxy.log\"\n"
                                       "LogLevel Info\n");
    // -d keeps tinyproxy in the foreground, so the Process is the proxy itself.
    child = std::make_unique<Process>(
        std::vector<std::string>{"/usr/bin/tinyproxy", "-d", "-c", dir + "/tinyproxy.conf"},
        Process::Io::kDiscardOutput);
  }
  bool Ready() const { return WaitForPort(port); }
  void Stop() { child->Stop(); }
};

// Apache with mod_proxy_connect: grants CONNECT with an HTTP/1.0 status line, like tinyproxy.
// Any port of the loopback peers may be asked for: they take free ports as they start.
struct Apache {
  int port = FreePort();
  std::unique_ptr<Process> child;

  Apache() {
    const std::string dir = ScratchDir("apache");
    const std::string modules = "/usr/lib/apache2/modules/";
    // Loads only the event MPM, authz_core and the two proxy modules. ProxyRequests with
    // AllowCONNECT lets CONNECT reach any port from 1024 up, and Require all granted lets every
    // client use the proxy.
    test_support::WriteFile(dir + "/httpd.conf",
              "ServerRoot " + dir + "\n"
              "ServerName 127.0.0.1\n"
              "Listen 127.0.0.1:" + std::to_string(port) + "\n"
              "PidFile " + dir + "/httpd.pid\n"
              "DefaultRuntimeDir " + dir + "\n"
              "Mutex file:" + dir + " default\n"
              "ErrorLog " + dir + "/error.log\n"
              "User nobody\n"
              "Group nogroup\n"
              "LoadModule mpm_event_module " + modules + "mod_mpm_event.so\n"
              "LoadModule authz_core_module " + modules + "mod_authz_core.so\n"
              "LoadModule proxy_module " + modules + "mod_proxy.so\n"
              "LoadModule proxy_connect_module " + modules + "mod_proxy_connect.so\n"
              "ProxyRequests On\n"
              "AllowCONNECT 1024-65535\n"
              "<Proxy \"*\">\n"
              "  Require all granted\n"
              "</Proxy>\n");
    // -DFOREGROUND keeps apache2 attached, so Stop ends the server that this object started.
    child = std::make_unique<Process>(
        std::vector<std::string>{"/usr/sbin/apache2", "-DFOREGROUND", "-f", dir + "/httpd.conf"},
        Process::Io::kDiscardOutput);
  }
  bool Ready() const { return WaitForPort(port); }
  void Stop() { child->Stop(); }
};

}  // namespace test
