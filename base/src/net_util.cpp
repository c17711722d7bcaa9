/*
 * Answers questions about this machine's network from the kernel tables under /proc, sysfs,
 * getifaddrs and an HTTP echo service reached through curl. Failures come back as an empty string,
 * -1 or false, and only get_public_ip logs. The table readers share read_lines_until, which feeds
 * lines to a callback until it says stop. get_pid_from_port chains two steps: it finds the socket
 * inode in /proc/net/tcp, then scans each process's descriptor links for that inode.
 */
#ifndef ASIO_STANDALONE
#define ASIO_STANDALONE
#endif
#include "net_util.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <dirent.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <unistd.h>

#include <asio/ip/address.hpp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

#include "c_ptr.h"
#include "settings.h"
#include "vlkc_log.h"

namespace base {

namespace {

// Keeps empty fields, so "eth0\t\tx" gives "eth0", "", "x" and positions match the columns; the
// last substr, with npos, takes the rest of the line.
std::vector<std::string> split_keep(const std::string& line, char sep) {
  std::vector<std::string> out;
  std::string::size_type start = 0;
  for (;;) {
    auto pos = line.find(sep, start);
    out.push_back(line.substr(start, pos - start));
    if (pos == std::string::npos) return out;
    start = pos + 1;
  }
}

// Treats a run of separators as one and skips leading and trailing ones, for space-padded tables
// such as /proc/net/arp.
std::vector<std::string> split_drop_empty(const std::string& line, const char* seps) {
  std::vector<std::string> out;
  std::string::size_type start = line.find_first_not_of(seps);
  while (start != std::string::npos) {
    auto end = line.find_first_of(seps, start);
    out.push_back(line.substr(start, end - start));
    start = line.find_first_not_of(seps, end);
  }
  return out;
}

std::string dashes(std::string mac) {
  for (char& c : mac)
    if (c == ':') c = '-';
  return mac;
}

// True only when the whole name parses as base 10, so "1234" passes while "self" or an empty name
// does not; this picks out process directories.
bool is_decimal(const char* name) {
  if (*name == '\0') return false;
  char* end = nullptr;
  std::strtol(name, &end, 10);
  return *end == '\0';
}

std::string read_link(const std::string& path) {
  char target[4096] = {};
  // readlink does not terminate the text, so the returned length sets the string's size; an
  // unreadable link gives the empty string.
  ssize_t n = readlink(path.c_str(), target, sizeof(target) - 1);
  return n < 0 ? std::string() : std::string(target, static_cast<size_t>(n));
}

// Bytes are taken lowest first, matching the hex in the route table: 0x0101A8C0 gives 192.168.1.1.
std::string dotted(unsigned long value) {
  char text[16];
  std::snprintf(text, sizeof(text), "%d.%d.%d.%d", static_cast<int>(value & 0xff),
                static_cast<int>((value >> 8) & 0xff), static_cast<int>((value >> 16) & 0xff),
                static_cast<int>((value >> 24) & 0xff));
  return text;
}

// Numeric host text of an IPv4 entry of the interface list, or the empty text.
std::string ipv4_text(const ifaddrs* entry) {
  if (entry->ifa_addr == nullptr) return {};
  char host[1025];
  if (getnameinfo(entry->ifa_addr, sizeof(sockaddr_in), host, sizeof(host), nullptr, 0,
                  NI_NUMERICHOST) != 0)
    return {};
  if (entry->ifa_addr->sa_family != AF_INET) return {};
  return host;
}

// Hands the lines of the file at path to done(line) until it returns true; false when the file
// cannot be opened.
template <typename Done>
bool read_lines_until(const char* path, Done done) {
  std::ifstream in(path);
  if (!in) return false;
  std::string line;
  while (std::getline(in, line) && !done(line)) {
  }
  return true;
}

// Clears *out and lets add(line, out) take what it wants from each line of the routing table;
// false for a null out or a table that cannot be read.
template <typename Out, typename Add>
bool collect_routes(Out* out, Add add) {
  if (out == nullptr) return false;
  out->clear();
  // Every line, the header included, goes to add; this callback never stops the read.
  return read_lines_until("/proc/net/route", [out, &add](const std::string& line) {
    add(line, out);
    return false;
  });
}

// Returning the full byte count tells curl the data was consumed; any other value would end the
// transfer as failed.
size_t append_body(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

}  // namespace

std::string get_default_interface() {
  std::string name;
  read_lines_until("/proc/net/route", [&name](const std::string& line) {
    auto fields = split_keep(line, '\t');
    // The first line whose destination column is 00000000 wins; the header line fails this test.
    if (fields.size() < 2 || fields[1] != "00000000") return false;
    name = fields[0];
    return true;
  });
  return name;
}

std::string get_ip_from_interface(const std::string& name) {
  if (name.empty()) return {};
  ifaddrs* raw = nullptr;
  if (getifaddrs(&raw) != 0) {
    std::perror("getifaddrs() failed");
    return {};
  }
  CPtr<ifaddrs, freeifaddrs> list(raw);
  for (const ifaddrs* e = raw; e != nullptr; e = e->ifa_next) {
    std::string host = ipv4_text(e);
    if (!host.empty() && name == e->ifa_name) return host;
  }
  return {};
}

std::string get_interface_from_ip(const std::string& ip) {
  ifaddrs* raw = nullptr;
  if (getifaddrs(&raw) != 0) return {};
  CPtr<ifaddrs, freeifaddrs> list(raw);
  for (const ifaddrs* e = raw; e != nullptr; e = e->ifa_next) {
    std::string host = ipv4_text(e);
    // Interface names are cut to IFNAMSIZ-1 characters.
    if (!host.empty() && host == ip) return std::string(e->ifa_name).substr(0, IFNAMSIZ - 1);
  }
  return {};
}

unsigned int ip_to_uint(const char* ip) {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (ip == nullptr || std::sscanf(ip, "%u.%u.%u.%u", &a, &b, &c, &d) != 4) return 0;
  return (a << 24) | (b << 16) | (c << 8) | d;
}

std::string get_public_ip() {
  CPtr<CURL, curl_easy_cleanup> curl(curl_easy_init());
  if (!curl) return {};
  std::string body;
  curl_easy_setopt(curl.get(), CURLOPT_URL, settings::public_ip_url);
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 20L);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, append_body);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &body);
  CURLcode rc = curl_easy_perform(curl.get());
  if (rc != CURLE_OK) {
    VLKC_LOG(VLKC_LOG_ERROR, "Failed to query public IP (code %d)", static_cast<int>(rc));
    return {};
  }
  // The body is returned unchanged only when it parses whole as an IPv6 or IPv4 address; the
  // logged message is the IPv4 attempt's error.
  std::error_code ec;
  asio::ip::make_address_v6(body, ec);
  if (!ec) return body;
  asio::ip::make_address_v4(body, ec);
  if (!ec) return body;
  VLKC_LOG(VLKC_LOG_ERROR, "Failed to parse returned IP address: %s", ec.message().c_str());
  return {};
}

std::string get_mac_from_interface(const std::string& name) {
  if (name.empty()) return {};
  std::ifstream in("/sys/class/net/" + name + "/address");
  if (!in) return {};
  std::stringstream s;
  s << in.rdbuf();
  std::string mac = s.str();
  if (!mac.empty() && mac.back() == '\n') mac.pop_back();
  return dashes(mac);
}

std::string get_mac_from_ip(const std::string& ip) {
  std::string mac;
  read_lines_until("/proc/net/arp", [&ip, &mac](const std::string& line) {
    if (line.substr(0, line.find(' ')) != ip) return false;
    auto pieces = split_drop_empty(line, " ");
    if (pieces.size() >= 6) mac = dashes(pieces[3]);
    return true;
  });
  return mac;
}

bool get_default_gateway_ip_list(std::list<std::string>* list) {
  return collect_routes(list, [](const std::string& line, std::list<std::string>* gateways) {
    auto p = split_drop_empty(line, "\t");
    // The gateway (p[2]) and flags (p[3]) columns are hex; a route is kept only when both lowest
    // flag bits are set.
    if (p.size() < 11 || p[1] != "00000000") return;
    unsigned long flags = std::strtoul(p[3].c_str(), nullptr, 16);
    if ((flags & 0x3) == 0x3) gateways->push_back(dotted(std::strtoul(p[2].c_str(), nullptr, 16)));
  });
}

bool get_default_gateway_mac_list(std::list<std::string>* list) {
  if (list == nullptr) return false;
  list->clear();
  std::list<std::string> gateways;
  if (!get_default_gateway_ip_list(&gateways)) return false;
  // One entry per gateway, in the same order, empty where the ARP table has none.
  for (const auto& gw : gateways) list->push_back(get_mac_from_ip(gw));
  return true;
}

bool get_default_gateway_interface_list(std::set<std::string>* set) {
  return collect_routes(set, [](const std::string& line, std::set<std::string>* names) {
    auto fields = split_keep(line, '\t');
    if (fields.size() >= 2 && fields[1] == "00000000") names->insert(fields[0]);
  });
}

int get_port_from_address(const std::string& address, int base, char separator) {
  auto pos = address.find(separator);
  // -1 when there is no separator or nothing follows it; otherwise "0100007F:1F90" in base 16
  // gives 8080.
  if (pos == std::string::npos || pos + 1 == address.size()) return -1;
  return static_cast<int>(std::strtol(address.c_str() + pos + 1, nullptr, base));
}

bool get_inode_from_port(int port, std::string* inode, inode_port end) {
  if (inode == nullptr || port < 0) return false;
  bool found = false;
  const bool opened = read_lines_until("/proc/net/tcp", [&](const std::string& line) {
    auto p = split_drop_empty(line, " \t\r\n\v\f");
    // The columns used are p[1] local address, p[2] remote address and p[9] inode, and inode 0 is
    // skipped. The header's address column has no ':' and yields -1, so it never matches.
    if (p.size() < 10 || p[9] == "0") return false;
    const std::string& addr = end == REMOTE_PORT ? p[2] : p[1];
    if (get_port_from_address(addr, 16, ':') != port) return false;
    *inode = p[9];
    found = true;
    return true;
  });
  // An unreadable table leaves *inode as it was; a table read without a match clears it.
  if (opened && !found) inode->clear();
  return found;
}

bool find_inode_in_fd(const std::string& inode, const std::string& fd_dir) {
  DirPtr dir(opendir(fd_dir.c_str()));
  if (!dir) return false;
  const std::string want = "socket:[" + inode + "]";
  while (dirent* e = readdir(dir.get())) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    // fd_dir must end in '/', since entry names are appended directly.
    if (read_link(fd_dir + e->d_name) == want) return true;
  }
  return false;
}

int get_pid_from_port(int port, inode_port end) {
  if (port < 0) return -1;
  std::string inode;
  if (!get_inode_from_port(port, &inode, end)) return -1;
  DirPtr proc(opendir("/proc/"));
  if (!proc) return -1;
  while (dirent* e = readdir(proc.get())) {
    // Returns the first process, in directory order, that has a descriptor on the socket;
    // processes whose fd directory cannot be opened are passed over.
    if (!is_decimal(e->d_name)) continue;
    if (find_inode_in_fd(inode, std::string("/proc/") + e->d_name + "/fd/"))
      return static_cast<int>(std::strtol(e->d_name, nullptr, 10));
  }
  return -1;
}

}  // namespace base
