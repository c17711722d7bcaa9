// The configuration client against a real nanomsg socket and a real loopback HTTP port, inside
// the test sandbox (root, private namespaces, the suite's real paths).
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <nanomsg/nn.h>
#include <nanomsg/reqrep.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "c_ptr.h"
#include "config_service_process.h"
#include "config_util.h"
#include "ecdata.pb.h"
#include "support/reply_peer.h"
#include "vlk_config.h"
#include "vlkconfig.pb.h"
#include "ws_port.h"

namespace {

using vlkconfig::ConfigUtil;
using System = velkarin_configuration_t_system_t;
using Clock = std::chrono::steady_clock;
// A reply the library made with malloc.
using Reply = base::CPtr<char, std::free>;

// Builds the 12-byte get request the library should put on the wire: byte 0 is the request type
// (zero for a get), byte 1 the section code, and the two length fields stay zero; for code 3 that
// is "\0\x03" followed by ten zero bytes.
std::string GetRequest(int code) {
  std::string s(12, '\0');
  s[1] = static_cast<char>(code);
  return s;
}

// Fetches one section by code through the typed interface; true when get_config succeeded.
bool FetchTyped(int code) {
  // Each case pairs a code with the message type the library serves for it, matching the code list
  // in GetRequestOnTheWireForEachCode; any other code gives false without sending anything.
  switch (code) {
    case 2: { velkarin_configuration_t m; return ConfigUtil::get_config<velkarin_configuration_t, CONFIG_CODE_ALL>(&m); }
    case 3: { System m; return ConfigUtil::get_config<System, CONFIG_CODE_SYSTEM>(&m); }
    case 5: { velkarin_configuration_t_antivirus_t m; return ConfigUtil::get_config<velkarin_configuration_t_antivirus_t, CONFIG_CODE_ANTIVIRUS>(&m); }
    case 6: { velkarin_configuration_t_vulnerability_scan_t m; return ConfigUtil::get_config<velkarin_configuration_t_vulnerability_scan_t, CONFIG_CODE_VULNERABILITY_SCAN>(&m); }
    case 7: { velkarin_configuration_t_vpn_t m; return ConfigUtil::get_config<velkarin_configuration_t_vpn_t, CONFIG_CODE_VPN>(&m); }
    case 8: { velkarin_configuration_t_ztna_t m; return ConfigUtil::get_config<velkarin_configuration_t_ztna_t, CONFIG_CODE_ZTNA>(&m); }
    case 11: { ecdata_t m; return ConfigUtil::get_config<ecdata_t, CONFIG_CODE_ECDATA>(&m); }
  }
  return false;
}

class IpcTest : public ::testing::Test {
 protected:
  // Each test in this fixture stops here unless the process is root.
  void SetUp() override { ASSERT_EQ(getuid(), 0u) << "runs as root in the sandbox"; }
};

TEST_F(IpcTest, GetRequestOnTheWireForEachCode) {
  ConfigServiceProcess svc({"--fixtures", ConfigServiceProcess::FixtureDir()});
  ASSERT_TRUE(svc.started());
  const int codes[] = {2, 3, 5, 6, 7, 8, 11};
  for (int code : codes) {
    char* out = nullptr;
    // The raw call returns the reply length (n >= 0) and a malloc'd buffer, which Reply frees at
    // the end of each pass.
    int n = vlk_get_config(&out, code);
    const Reply reply(out);
    EXPECT_GE(n, 0) << code;
    EXPECT_NE(reply, nullptr);
    // This second fetch of the same code makes each code produce two requests, one raw and one
    // typed.
    EXPECT_TRUE(FetchTyped(code)) << code;
  }
  auto requests = svc.Requests("ipc");
  // Seven codes times two calls gives 14 recorded requests.
  ASSERT_EQ(requests.size(), 14u);
  for (size_t i = 0; i < 7; ++i) {
    // Slots 2i and 2i+1 hold the raw and the typed request for codes[i], so both paths must send
    // the same bytes.
    EXPECT_EQ(requests[2 * i], GetRequest(codes[i]));
    EXPECT_EQ(requests[2 * i + 1], GetRequest(codes[i]));
  }
}

TEST_F(IpcTest, FixtureSectionsReadAsServed) {
  ConfigServiceProcess svc({"--fixtures", ConfigServiceProcess::FixtureDir()});
  ASSERT_TRUE(svc.started());
  System sys;
  ASSERT_TRUE((ConfigUtil::get_config<System, CONFIG_CODE_SYSTEM>(&sys)));
  EXPECT_TRUE(sys.update().use_custom_server());
  EXPECT_EQ(sys.update().server(), "updates.example.net");
  EXPECT_EQ(sys.update().port(), 8080);
  EXPECT_EQ(sys.update().failoverport(), 8443);
  EXPECT_FALSE(sys.update().fail_over_to_qob());
  EXPECT_EQ(sys.update().use_legacy_qob(), 1);
  EXPECT_EQ(sys.proxy().type(), "http");

  ecdata_t ec;
  ASSERT_TRUE((ConfigUtil::get_config<ecdata_t, CONFIG_CODE_ECDATA>(&ec)));
  EXPECT_EQ(ec.qdr_sn(), "QDR0000000000042");
  EXPECT_EQ(ec.qdr_vdom(), "Default");

  velkarin_configuration_t all;
  ASSERT_TRUE((ConfigUtil::get_config<velkarin_configuration_t, CONFIG_CODE_ALL>(&all)));
  EXPECT_TRUE(all.removable_media_access().enabled());
  EXPECT_EQ(all.sandboxing().address(), "sandbox.example.net");
}

TEST_F(IpcTest, EmptyReplyGivesTrueAndDefaults) {
  // With no fixtures the service answers with empty replies.
  ConfigServiceProcess svc({});
  ASSERT_TRUE(svc.started());
  char* out = nullptr;
  // An empty reply still yields a non-null buffer and a length of 0.
  EXPECT_EQ(vlk_get_config(&out, CONFIG_CODE_SYSTEM), 0);
  const Reply reply(out);
  EXPECT_NE(reply, nullptr);
  System sys;
  // Empty bytes parse as an empty message, so the call succeeds and every getter returns the
  // schema default (port 80, failover port 8000) rather than zero.
  EXPECT_TRUE((ConfigUtil::get_config<System, CONFIG_CODE_SYSTEM>(&sys)));
  EXPECT_EQ(sys.update().port(), 80);
  EXPECT_EQ(sys.update().failoverport(), 8000);
  EXPECT_TRUE(sys.update().fail_over_to_qob());
  EXPECT_EQ(sys.proxy().type(), "http");
  velkarin_configuration_t_vulnerability_scan_t scan;
  EXPECT_TRUE((ConfigUtil::get_config<velkarin_configuration_t_vulnerability_scan_t,
                                      CONFIG_CODE_VULNERABILITY_SCAN>(&scan)));
  EXPECT_TRUE(scan.scan_on_signature_update());
  EXPECT_EQ(scan.auto_patch().level(), "high");
}

TEST_F(IpcTest, UnparsableReplyGivesFalseAndClearedMessage) {
  ConfigServiceProcess svc({"--mode", "garbage"});
  ASSERT_TRUE(svc.started());
  System sys;
  sys.mutable_update()->set_server("stale.example.org");
  sys.mutable_update()->set_port(1);
  // A reply that fails to parse clears the message first: the stale server and port are gone and
  // has_update() is false.
  EXPECT_FALSE((ConfigUtil::get_config<System, CONFIG_CODE_SYSTEM>(&sys)));
  EXPECT_FALSE(sys.has_update());
  EXPECT_EQ(sys.update().server(), "");
  EXPECT_EQ(sys.update().port(), 80);
  ecdata_t ec;
  EXPECT_FALSE((ConfigUtil::get_config<ecdata_t, CONFIG_CODE_ECDATA>(&ec)));
  EXPECT_EQ(ec.qdr_sn(), "");
}

TEST_F(IpcTest, SilentServiceFailsAfterTheReceiveTimeout) {
  // In this mode the service takes the request but never answers.
  ConfigServiceProcess svc({"--mode", "silent"});
  ASSERT_TRUE(svc.started());
  System sys;
  sys.mutable_update()->set_server("kept.example.org");
  testing::internal::CaptureStderr();
  auto start = Clock::now();
  bool ok = ConfigUtil::get_config<System, CONFIG_CODE_SYSTEM>(&sys);
  auto elapsed = Clock::now() - start;
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(ok);
  // A failed exchange leaves the message as it was.
  EXPECT_EQ(sys.update().server(), "kept.example.org");
  EXPECT_EQ(err.rfind("Error receiving message from confighandler: ", 0), 0u) << err;
  // The call must block for at least 4.5 s and give up before 9 s.
  EXPECT_GE(elapsed, std::chrono::milliseconds(4500));
  EXPECT_LT(elapsed, std::chrono::milliseconds(9000));
  // Only one request is recorded, so a timed-out exchange is not retried.
  EXPECT_EQ(svc.Requests("ipc").size(), 1u);
}

TEST_F(IpcTest, EveryCallAsksTheServiceAgain) {
  ConfigServiceProcess svc({"--fixtures", ConfigServiceProcess::FixtureDir()});
  ASSERT_TRUE(svc.started());
  System a, b;
  EXPECT_TRUE((ConfigUtil::get_config<System, CONFIG_CODE_SYSTEM>(&a)));
  EXPECT_TRUE((ConfigUtil::get_config<System, CONFIG_CODE_SYSTEM>(&b)));
  auto requests = svc.Requests("ipc");
  // Two calls for the same section make two requests; nothing is cached between calls.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0], GetRequest(3));
  EXPECT_EQ(requests[1], GetRequest(3));
}

// The configuration endpoint, its folder made when missing.
const char* ConfigEndpoint() {
  // mkdir fails harmlessly when the folder already exists, so the endpoint path is usable either
  // way.
  mkdir("/var/run/velkarin", 0755);
  return VLK_CONFIG_IPC_ENDPOINT;
}

// A scripted peer on the configuration endpoint for replies the stand-in never sends.
class ScriptedIpcPeer : public test_support::ReplyPeer {
 public:
  explicit ScriptedIpcPeer(std::string reply) : ReplyPeer(ConfigEndpoint(), std::move(reply), 6000) {}
};

// Builds a 12-byte reply header with byte 1 set and bytes 4–7 holding len1 in host byte order; on
// a little-endian host Header(1, 8) is "\0\x01\0\0\x08" followed by seven zeros.
std::string Header(int byte1, uint32_t len1) {
  std::string h(12, '\0');
  h[1] = static_cast<char>(byte1);
  std::memcpy(&h[4], &len1, 4);
  return h;
}

// Byte 1 equal to 1 marks a time stamp, and the payload must be exactly as long as the header says
// and at most eight bytes. Eight bytes 01..08 read back as 0x0807060504030201, and "\x2A\0\0\0"
// reads as 42, as on a little-endian host.
TEST_F(IpcTest, TimestampReplyLengthsAreChecked) {
  struct Case {
    const char* what;
    std::string reply;
    int result;
    // The value expected after the call; 7 on a failing row means the call left the preset value
    // alone.
    uint64_t value;
  } cases[] = {
      {"eight bytes", Header(1, 8) + std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8), 0,
       0x0807060504030201ULL},
      {"four bytes", Header(1, 4) + std::string("\x2A\x00\x00\x00", 4), 0, 42},
      {"no payload", Header(1, 0), 0, 0},
      {"not a time stamp", Header(2, 8) + std::string(8, '\x01'), -1, 7},
      {"payload longer than eight", Header(1, 9) + std::string(9, '\x01'), -1, 7},
      {"payload shorter than its length", Header(1, 8) + std::string(4, '\x01'), -1, 7},
      {"huge length", Header(1, 0xFFFFFFF0u) + std::string(8, '\x01'), -1, 7},
      {"shorter than a header", std::string("\x00\x01\x00", 3), -1, 7},
      {"empty", std::string(), -1, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedIpcPeer peer(c.reply);
    ASSERT_TRUE(peer.bound());
    // Preset to 7 so that a rejected reply is seen to leave the output untouched.
    uint64_t value = 7;
    testing::internal::CaptureStderr();
    EXPECT_EQ(vlk_config_modified_time(CONFIG_CODE_SYSTEM, &value), c.result);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(value, c.value);
    if (c.result < 0) {
      // Every rejection, whatever its cause, prints this same single line.
      EXPECT_EQ(err, "Received reply is not a timestamp message.\n");
    }
  }
  // A null output pointer is refused with -1.
  EXPECT_EQ(vlk_config_modified_time(CONFIG_CODE_SYSTEM, nullptr), -1);
}

// Byte 1 decides: 24 confirms and 25 refuses. A bare two-byte "\0\x18" also confirms, so the rest
// of the header is not needed, while one byte or an empty reply fails.
TEST_F(IpcTest, SetRequestAndItsConfirmation) {
  struct Case {
    std::string reply;
    int result;
  } cases[] = {{Header(24, 0), 0}, {Header(25, 0), -1}, {std::string("\x00\x18", 2), 0},
               {std::string("\x00", 1), -1}, {std::string(), -1}};
  for (const auto& c : cases) {
    ScriptedIpcPeer peer(c.reply);
    ASSERT_TRUE(peer.bound());
    EXPECT_EQ(vlk_set_config("ab", 2, "c", 1, CONFIG_CODE_SYSTEM), c.result);
    // Whatever the reply, the request is type 1, code 3, lengths 2 and 1, then "ab" and "c" back
    // to back: 12 + 3 = 15 bytes.
    EXPECT_EQ(peer.request(), std::string("\x01\x03\x00\x00\x02\x00\x00\x00\x01\x00\x00\x00" "abc", 15));
  }
  // A negative first length is refused with -1.
  EXPECT_EQ(vlk_set_config("ab", -1, "c", 1, CONFIG_CODE_SYSTEM), -1);
}

// ---- HTTP ----

constexpr char kSystemRequest[] = "GET /config?request=3 HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";

// ofstream truncates, so each call replaces the whole port file.
void WritePortFile(const std::string& text) {
  mkdir("/var/run/velkarin", 0755);
  std::ofstream(VLK_HTTP_SERVICE_PORT_FILE) << text;
}

// A scripted HTTP peer: takes one request and answers with the given chunks, pausing between
// them, then closes (or holds the connection open for hold_ms first).
class ScriptedHttpPeer {
 public:
  // Binding to loopback port 0 lets the kernel choose a free port, and getsockname reads it back.
  // That port goes into the port file before the serving thread starts, so the client finds this
  // peer.
  ScriptedHttpPeer(std::vector<std::string> chunks, int hold_ms = 0)
      : chunks_(std::move(chunks)), hold_ms_(hold_ms) {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    listen(listener_, 4);
    getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    WritePortFile(std::to_string(ntohs(addr.sin_port)) + "\n");
    thread_ = std::thread([this] { Serve(); });
  }
  // join waits for Serve to finish: up to 10 s when no client connects, plus the 30 ms chunk
  // pauses and any hold.
  ~ScriptedHttpPeer() {
    thread_.join();
    close(listener_);
  }
  const std::string& request() const { return request_; }

 private:
  void Serve() {
    pollfd p{listener_, POLLIN, 0};
    // Gives up after 10 s without a connection, leaving request_ empty.
    if (poll(&p, 1, 10000) <= 0) return;  // the client never came
    int fd = accept(listener_, nullptr, nullptr);
    if (fd < 0) return;
    char buf[512];
    // Reads until the blank line that ends the headers, or until the client closes or the read
    // fails; request_ keeps everything read.
    while (request_.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = read(fd, buf, sizeof(buf));
      if (n <= 0) break;
      request_.append(buf, static_cast<size_t>(n));
    }
    for (const auto& c : chunks_) {
      if (write(fd, c.data(), c.size()) < 0) break;
      // The 30 ms pause after each write makes the client see the body split across several reads.
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    // Holding keeps the connection open after the last chunk, so the client cannot rely on the
    // close to end its read.
    if (hold_ms_ > 0) std::this_thread::sleep_for(std::chrono::milliseconds(hold_ms_));
    close(fd);
  }
  std::vector<std::string> chunks_;
  int hold_ms_;
  int listener_ = -1;
  std::string request_;
  std::thread thread_;
};

// Hand-encodes a System message whose update.server is host, each layer being a tag byte and a
// one-byte length. For "h.example.net" (13 bytes) the inner part is 15 bytes and the body 17; a
// one-byte length only works while each part stays under 128 bytes.
std::string ServerBody(const std::string& host) {
  std::string upd = std::string("\x12") + static_cast<char>(host.size()) + host;
  return std::string("\x22") + static_cast<char>(upd.size()) + upd;
}

// In "body in pieces" the 17-byte body arrives as 3, 5 and 9 bytes after the header. "short body"
// promises 40 bytes but sends 17 and then closes, and "not a message" announces a 5-byte field but
// carries only one byte.
TEST(HttpTest, ContentLengthRules) {
  const std::string body = ServerBody("h.example.net");
  struct Case {
    const char* what;
    std::vector<std::string> chunks;
    bool ok;
    // nullptr means this case's standard error is not compared.
    const char* err;
  } cases[] = {
      {.what = "whole body",
       .chunks = {"HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                  body},
       .ok = true, .err = ""},
      {.what = "body in pieces",
       .chunks = {"HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n",
                  body.substr(0, 3), body.substr(3, 5), body.substr(8)}, .ok = true, .err = ""},
      {.what = "no length", .chunks = {"HTTP/1.0 200 OK\r\n\r\n" + body}, .ok = false,
       .err = "Invalid confighandler response length: -1\n"},
      {.what = "negative length",
       .chunks = {"HTTP/1.0 200 OK\r\nContent-Length: -5\r\n\r\n" + body}, .ok = false,
       .err = nullptr},
      {.what = "unreasonable length",
       .chunks = {"HTTP/1.0 200 OK\r\nContent-Length: 1000000000000\r\n\r\n" + body}, .ok = false,
       .err = "Invalid confighandler response length: 1000000000000\n"},
      {.what = "zero length", .chunks = {"HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n"},
       .ok = false, .err = "Failed to read response content.\n"},
      {.what = "short body", .chunks = {"HTTP/1.0 200 OK\r\nContent-Length: 40\r\n\r\n" + body},
       .ok = false, .err = "Failed to read response content.\n"},
      {.what = "not a message",
       .chunks = {"HTTP/1.0 200 OK\r\nContent-Length: 3\r\n\r\n\x22\x05\x12"}, .ok = false,
       .err = "Failed to parse serialized configuration.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedHttpPeer peer(c.chunks);
    System sys;
    // A stale field that must be empty after a success shows the reply replaces the message rather
    // than merging into it.
    sys.mutable_proxy()->set_address("stale");
    testing::internal::CaptureStderr();
    bool ok = ConfigUtil::user_get_config<System, CONFIG_CODE_SYSTEM>(&sys);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(ok, c.ok);
    if (c.ok) {
      EXPECT_EQ(sys.update().server(), "h.example.net");
      EXPECT_EQ(sys.proxy().address(), "");
    } else if (std::string(c.err ? c.err : "").find("parse") != std::string::npos) {
      EXPECT_EQ(sys.proxy().address(), "");
    }
    if (c.err) {
      EXPECT_EQ(err, c.err);
    }
    // Every case, failing or not, sends the same request line.
    EXPECT_EQ(peer.request(), kSystemRequest);
  }
}

TEST(HttpTest, MissingOrBadPortFileFailsQuietly) {
  // Covers no file, an empty file, port 0, a port above 65535 and text without a number; each must
  // fail without printing anything.
  for (const char* text : {static_cast<const char*>(nullptr), "", "0\n", "70000\n", "port\n"}) {
    // Removes the file so the nullptr case runs with no port file at all.
    unlink(VLK_HTTP_SERVICE_PORT_FILE);
    if (text) WritePortFile(text);
    System sys;
    testing::internal::CaptureStderr();
    EXPECT_FALSE((ConfigUtil::user_get_config<System, CONFIG_CODE_SYSTEM>(&sys)));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  }
  // The same file feeds ws_get_websocket_port, which reads 8080 back from it.
  WritePortFile("8080\n");
  EXPECT_EQ(base::ws_get_websocket_port(), 8080);
}

// Runs fn in a child that has dropped root for nobody; returns what the child printed and its
// standard error.
struct ChildResult {
  std::string out, err;
  // Raw status from waitpid; stays -1 if waitpid never fills it.
  int status = -1;
};
// The child sends its standard error to one temporary file, drops to user and group 65534 and
// writes fn's result to another file. It exits with 3 if it is still root and 4 if the write
// fails.
ChildResult RunAsNobody(const std::function<std::string()>& fn) {
  char out_tmpl[] = "/tmp/child-out.XXXXXX", err_tmpl[] = "/tmp/child-err.XXXXXX";
  int out_fd = mkstemp(out_tmpl), err_fd = mkstemp(err_tmpl);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(err_fd, 2);
    // The group must be dropped first, because setgid fails once the process is no longer root.
    if (setgid(65534) != 0 || setuid(65534) != 0 || getuid() == 0) _exit(3);
    std::string s = fn();
    if (write(out_fd, s.data(), s.size()) < 0) _exit(4);
    // _exit skips destructors and atexit handlers, so the child does not run the rest of the test
    // binary's teardown.
    _exit(0);
  }
  ChildResult r;
  waitpid(pid, &r.status, 0);
  for (auto [fd, dst] : {std::pair<int, std::string*>{out_fd, &r.out}, {err_fd, &r.err}}) {
    // The child shared these open files and moved their offsets by writing, so each must be
    // rewound before it is read.
    lseek(fd, 0, SEEK_SET);
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof(buf))) > 0) dst->append(buf, static_cast<size_t>(n));
    close(fd);
  }
  // mkstemp replaced the XXXXXX in each template, so these names are the real files.
  unlink(out_tmpl);
  unlink(err_tmpl);
  return r;
}

// The preset "stale" tells outcomes apart: it survives when the message was left alone and turns
// empty when the message was cleared. For example "fail stale 80" and "fail  80" are different
// failures.
std::string FetchSystemAsUser() {
  System sys;
  sys.mutable_update()->set_server("stale");
  bool ok = ConfigUtil::get_config<System, CONFIG_CODE_SYSTEM>(&sys);
  return std::string(ok ? "ok" : "fail") + " " + sys.update().server() + " " +
         std::to_string(sys.update().port());
}

// IPC is off and the service listens for HTTP on a port it chooses, so the single recorded http
// request shows the unprivileged child reached it over HTTP.
TEST(NonRootTest, FixtureOverHttp) {
  ConfigServiceProcess svc({"--ipc", "none", "--http-port", "0", "--fixtures",
                            ConfigServiceProcess::FixtureDir()});
  ASSERT_TRUE(svc.started());
  ChildResult r = RunAsNobody(FetchSystemAsUser);
  ASSERT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << r.status;
  EXPECT_EQ(r.out, "ok updates.example.net 8080");
  EXPECT_EQ(r.err, "");
  auto requests = svc.Requests("http");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0], kSystemRequest);
}

TEST(NonRootTest, UnparsableReplyOverHttp) {
  ConfigServiceProcess svc({"--ipc", "none", "--http-port", "0", "--mode", "garbage"});
  ASSERT_TRUE(svc.started());
  ChildResult r = RunAsNobody(FetchSystemAsUser);
  // An empty server and the default port 80 show the message was cleared before the failed parse.
  EXPECT_EQ(r.out, "fail  80");
  EXPECT_EQ(r.err, "Failed to parse serialized configuration.\n");
}

TEST(NonRootTest, SilentServiceOverHttp) {
  ConfigServiceProcess svc({"--ipc", "none", "--http-port", "0", "--mode", "silent"});
  ASSERT_TRUE(svc.started());
  auto start = Clock::now();
  ChildResult r = RunAsNobody(FetchSystemAsUser);
  auto elapsed = Clock::now() - start;
  // "stale" kept: a timeout leaves the message untouched.
  EXPECT_EQ(r.out, "fail stale 80");
  EXPECT_EQ(r.err.rfind("Failed to get confighandler response: ", 0), 0u) << r.err;
  // The HTTP path must give up after at least 2.5 s and before 8 s.
  EXPECT_GE(elapsed, std::chrono::milliseconds(2500));
  EXPECT_LT(elapsed, std::chrono::milliseconds(8000));
}

TEST(NonRootTest, EmptyReplyOverHttpFails) {
  ConfigServiceProcess svc({"--ipc", "none", "--http-port", "0"});
  ASSERT_TRUE(svc.started());
  ChildResult r = RunAsNobody(FetchSystemAsUser);
  EXPECT_EQ(r.out, "fail stale 80");
  // Over HTTP an empty reply fails as a short read, unlike the IPC path, which accepts it and
  // returns defaults.
  EXPECT_EQ(r.err, "Failed to read response content.\n");
}

TEST(NonRootTest, TwoCallsMakeTwoRequests) {
  ConfigServiceProcess svc({"--ipc", "none", "--http-port", "0", "--fixtures",
                            ConfigServiceProcess::FixtureDir()});
  ASSERT_TRUE(svc.started());
  ChildResult r = RunAsNobody([] { return FetchSystemAsUser() + "|" + FetchSystemAsUser(); });
  EXPECT_EQ(r.out, "ok updates.example.net 8080|ok updates.example.net 8080");
  // Two calls in one child make two HTTP requests; nothing is cached between calls.
  EXPECT_EQ(svc.Requests("http").size(), 2u);
}

}  // namespace
