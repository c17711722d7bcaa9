// Stand-in for the suite's configuration service.
//
// usage: config_service [--fixtures DIR] [--ipc URL] [--http-port N] [--port-file PATH]
//                       [--record DIR] [--mode normal|silent|garbage] [--ready PATH]
//
//   --fixtures DIR   DIR/<code>.txtpb holds the answer to request code <code> in protobuf text
//                    format (2 whole tree, 3 system, 5 antivirus, 6 vulnerability scan, 7 VPN,
//                    8 zero-trust access, 11 endpoint-control record). A code without a file,
//                    or one that names no message, is answered with an empty reply.
//   --ipc URL        request/reply endpoint to bind (default: the suite's configuration socket);
//                    "none" binds no IPC endpoint.
//   --http-port N    also serve "GET /config?request=<code>" over HTTP/1.0 on 127.0.0.1:N
//                    (0 picks a free port); the port is written to --port-file
//                    (default /var/run/velkarin/vlk_http_service_port.txt).
//   --record DIR     every request is stored raw, in arrival order, as DIR/NNNN.ipc (the bytes
//                    received) or DIR/NNNN.http (the request text up to the blank line).
//   --mode MODE      normal answers; silent takes requests and never answers; garbage answers
//                    every request with bytes that are not a valid message.
//   --ready PATH     created once every endpoint is bound (and the port file written).
//
// Runs in the foreground until SIGTERM or SIGINT. Exit code 2 for a bad command line or fixture.
#include <arpa/inet.h>
#include <fcntl.h>
#include <google/protobuf/text_format.h>
#include <nanomsg/nn.h>
#include <nanomsg/reqrep.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ecdata.pb.h"
#include "vlkconfig.pb.h"

namespace {

std::atomic<bool> g_stop{false};
void OnSignal(int) { g_stop = true; }

struct Options {
  std::string fixtures;
  std::string ipc = "ipc:///var/run/velkarin/5b0e9c27a41f6d38c2e7b904d16a3f5c.ipc";
  int http_port = -1;
  std::string port_file = "/var/run/velkarin/vlk_http_service_port.txt";
  std::string record;
  std::string mode = "normal";
  std::string ready;
};

const std::string kGarbage("\x22\x05\x12", 3);  // a length that runs past the end

std::map<int, std::string> g_replies;
std::atomic<int> g_seq{0};

const google::protobuf::Message* PrototypeFor(int code) {
  switch (code) {
    case 2: return &velkarin_configuration_t::default_instance();
    case 3: return &velkarin_configuration_t_system_t::default_instance();
    case 5: return &velkarin_configuration_t_antivirus_t::default_instance();
    case 6: return &velkarin_configuration_t_vulnerability_scan_t::default_instance();
    case 7: return &velkarin_configuration_t_vpn_t::default_instance();
    case 8: return &velkarin_configuration_t_ztna_t::default_instance();
    case 11: return &ecdata_t::default_instance();
    default: return nullptr;
  }
}

bool LoadFixtures(const std::string& dir) {
  for (int code = 0; code < 256; ++code) {
    const google::protobuf::Message* proto = PrototypeFor(code);
    if (proto == nullptr) continue;
    std::ifstream in(dir + "/" + std::to_string(code) + ".txtpb");
    if (!in) continue;
    std::stringstream text;
    text << in.rdbuf();
    std::unique_ptr<google::protobuf::Message> msg(proto->New());
    if (!google::protobuf::TextFormat::ParseFromString(text.str(), msg.get())) {
      std::fprintf(stderr, "config_service: bad fixture for code %d\n", code);
      return false;
    }
    g_replies[code] = msg->SerializeAsString();
  }
  return true;
}

std::string ReplyFor(int code) {
  if (code < 0) return "";
  auto it = g_replies.find(code);
  return it == g_replies.end() ? std::string() : it->second;
}

void Record(const Options& o, const char* ext, const std::string& bytes) {
  if (o.record.empty()) return;
  char name[32];
  std::snprintf(name, sizeof(name), "%04d.%s", g_seq.fetch_add(1), ext);
  std::string path = o.record + "/" + name;
  std::string tmp = o.record + "/." + name;
  {
    std::ofstream out(tmp, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  std::rename(tmp.c_str(), path.c_str());
}

void MakeParent(const std::string& path) {
  std::string dir = path.substr(0, path.rfind('/'));
  for (size_t i = 1; i <= dir.size(); ++i) {
    if (i == dir.size() || dir[i] == '/') mkdir(dir.substr(0, i).c_str(), 0755);
  }
}

bool WriteAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = write(fd, s.data() + off, s.size() - off);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

void ServeHttp(const Options& o, int listener) {
  std::vector<int> held;  // connections left unanswered in silent mode
  while (!g_stop) {
    pollfd p{listener, POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) continue;
    int fd = accept(listener, nullptr, nullptr);
    if (fd < 0) continue;
    std::string request;
    char buf[1024];
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < 16384) {
      pollfd q{fd, POLLIN, 0};
      if (poll(&q, 1, 2000) <= 0) break;
      ssize_t n = read(fd, buf, sizeof(buf));
      if (n <= 0) break;
      request.append(buf, static_cast<size_t>(n));
    }
    Record(o, "http", request);
    if (o.mode == "silent") {
      held.push_back(fd);
      continue;
    }
    int code = -1;
    std::sscanf(request.c_str(), "GET /config?request=%d", &code);
    std::string body = o.mode == "garbage" ? kGarbage : ReplyFor(code);
    WriteAll(fd, "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                     "\r\nContent-Type: application/octet-stream\r\n\r\n" + body);
    close(fd);
  }
  for (int fd : held) close(fd);
}

void ServeIpc(const Options& o, int sock) {
  while (!g_stop) {
    void* buf = nullptr;
    int n = nn_recv(sock, &buf, NN_MSG, 0);
    if (n < 0) continue;  // time-out: look at the stop flag again
    std::string request(static_cast<char*>(buf), static_cast<size_t>(n));
    nn_freemsg(buf);
    Record(o, "ipc", request);
    if (o.mode == "silent") continue;
    int code = request.size() >= 2 ? static_cast<unsigned char>(request[1]) : -1;
    std::string reply = o.mode == "garbage" ? kGarbage : ReplyFor(code);
    nn_send(sock, reply.data(), reply.size(), 0);
  }
}

int Usage() {
  std::fprintf(stderr,
               "usage: config_service [--fixtures DIR] [--ipc URL|none] [--http-port N] "
               "[--port-file PATH] [--record DIR] [--mode normal|silent|garbage] "
               "[--ready PATH]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) return Usage();
    std::string v = argv[++i];
    if (a == "--fixtures") o.fixtures = v;
    else if (a == "--ipc") o.ipc = v;
    else if (a == "--http-port") o.http_port = std::atoi(v.c_str());
    else if (a == "--port-file") o.port_file = v;
    else if (a == "--record") o.record = v;
    else if (a == "--mode") o.mode = v;
    else if (a == "--ready") o.ready = v;
    else return Usage();
  }
  if (o.mode != "normal" && o.mode != "silent" && o.mode != "garbage") return Usage();
  if (!o.fixtures.empty() && !LoadFixtures(o.fixtures)) return 2;
  signal(SIGTERM, OnSignal);
  signal(SIGINT, OnSignal);
  signal(SIGPIPE, SIG_IGN);

  int sock = -1;
  if (o.ipc != "none") {
    if (o.ipc.rfind("ipc://", 0) == 0) MakeParent(o.ipc.substr(6));
    sock = nn_socket(AF_SP, NN_REP);
    int timeout = 200;
    if (sock < 0 || nn_setsockopt(sock, NN_SOL_SOCKET, NN_RCVTIMEO, &timeout, sizeof(timeout)) < 0 ||
        nn_bind(sock, o.ipc.c_str()) < 0) {
      std::fprintf(stderr, "config_service: cannot bind %s: %s\n", o.ipc.c_str(),
                   nn_strerror(nn_errno()));
      return 1;
    }
  }

  std::thread http;
  int listener = -1;
  if (o.http_port >= 0) {
    listener = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(o.http_port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) < 0 ||
        listen(listener, 16) < 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) < 0) {
      std::perror("config_service: http");
      return 1;
    }
    MakeParent(o.port_file);
    std::ofstream(o.port_file) << ntohs(addr.sin_port) << "\n";
    http = std::thread(ServeHttp, std::cref(o), listener);
  }
  if (!o.ready.empty()) std::ofstream(o.ready) << getpid() << "\n";

  if (sock >= 0) {
    ServeIpc(o, sock);
    nn_close(sock);
  } else {
    while (!g_stop) usleep(100000);
  }
  if (http.joinable()) http.join();
  if (listener >= 0) close(listener);
  return 0;
}
