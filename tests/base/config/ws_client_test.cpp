// The websocket client against a real websocket service (tests/peers/ws_peer/ws_peer.py) on
// loopback, with the port file at its real path inside the test sandbox.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include "support/files.h"
#include "support/peer.h"
#include "ws_client.h"
#include "ws_port.h"

namespace {

using test_support::FreePort;

void WritePortFile(const std::string& text) {
  mkdir("/var/run/velkarin", 0755);
  std::ofstream(VLK_HTTP_SERVICE_PORT_FILE, std::ios::binary | std::ios::trunc) << text;
}

// The websocket service stand-in on a free port, recording messages and closed connections.
class WsPeer {
 public:
  WsPeer() : dir_(test_support::MakeTempDir("ws_peer")) {
    record_ = dir_ + "/record.jsonl";
    const std::string ready = dir_ + "/ready";
    peer_ = std::make_unique<test_support::Peer>(
        test_support::PythonPeer("ws_peer/ws_peer.py",
                                 {"--port", "0", "--record", record_, "--ready", ready, "--events"}),
        ready);
  }
  ~WsPeer() {
    peer_.reset();
    test_support::RemoveAll(dir_);
  }
  WsPeer(const WsPeer&) = delete;
  WsPeer& operator=(const WsPeer&) = delete;

  int port() const { return peer_->port(); }

  // The recorded entries once `closed` connections have ended (or after a few seconds).
  std::vector<rapidjson::Document> Entries(size_t closed = 1) const {
    std::vector<rapidjson::Document> out;
    for (int i = 0; i < 500; ++i) {
      out.clear();
      size_t seen = 0;
      std::ifstream in(record_);
      for (std::string line; std::getline(in, line);) {
        out.emplace_back();
        out.back().Parse(line.c_str());
        if (out.back().HasMember("event")) ++seen;
      }
      if (seen >= closed) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return out;
  }
  // The text messages received, in order.
  std::vector<std::string> Texts(size_t closed = 1) const {
    std::vector<std::string> texts;
    for (const auto& e : Entries(closed)) {
      if (e.HasMember("type") && std::string(e["type"].GetString()) == "text")
        texts.emplace_back(e["data"].GetString(), e["data"].GetStringLength());
    }
    return texts;
  }

 private:
  std::string dir_, record_;
  std::unique_ptr<test_support::Peer> peer_;
};

class WsClient : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_GT(peer_.port(), 0); }
  void TearDown() override { unlink(VLK_HTTP_SERVICE_PORT_FILE); }

  WsPeer peer_;
};

TEST_F(WsClient, PortFileAsServicesWriteIt) {
  // Whatever follows the number is the writer's business: a NUL, a newline, more text.
  const std::string port = std::to_string(peer_.port());
  const std::string contents[] = {port, port + "\n", port + std::string(1, '\0'), port + " extra\n",
                                  "  " + port + "\r\n", port + std::string("\0\0garbage", 9)};
  for (const std::string& text : contents) {
    WritePortFile(text);
    EXPECT_EQ(base::ws_get_websocket_port(), peer_.port());
  }
  // End to end: the message arrives with the port file holding the port and a NUL.
  WritePortFile(port + std::string(1, '\0'));
  const char message[] = R"({"type":"VLK_VUL_SCAN_START"})";
  testing::internal::CaptureStderr();
  EXPECT_TRUE(base::ws_send_message(message, sizeof message - 1, nullptr));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  auto entries = peer_.Entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_STREQ(entries[0]["path"].GetString(), "/websocket");
  EXPECT_STREQ(entries[0]["type"].GetString(), "text");
  EXPECT_STREQ(entries[0]["data"].GetString(), message);
  EXPECT_STREQ(entries[1]["event"].GetString(), "closed");
}

TEST_F(WsClient, PortFilesWithoutAPortSendNothingAndPrintNothing) {
  const std::string too_long(80, '7');
  const char* const contents[] = {nullptr, "", "\n", "port\n", "0\n", "-1\n", "65536\n", "99999999999999999999\n",
                                  too_long.c_str()};
  for (const char* text : contents) {
    unlink(VLK_HTTP_SERVICE_PORT_FILE);
    if (text != nullptr) WritePortFile(text);
    EXPECT_EQ(base::ws_get_websocket_port(), -1) << (text ? text : "(no file)");
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    EXPECT_FALSE(base::ws_send_message("x", 1, nullptr)) << (text ? text : "(no file)");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << (text ? text : "(no file)");
  }
  // A port file that starts with the port and then goes on beyond what is read still names it.
  WritePortFile(std::to_string(peer_.port()) + "\n" + std::string(200, 'x'));
  EXPECT_EQ(base::ws_get_websocket_port(), peer_.port());
  // Nothing reached the service (only the message sent just now to prove it listens).
  EXPECT_TRUE(base::ws_send_message("last", 4, nullptr));
  EXPECT_EQ(peer_.Texts(), std::vector<std::string>{"last"});
}

TEST_F(WsClient, RefusedConnectionPrintsTheLibraryError) {
  const int closed_port = FreePort();
  ASSERT_GT(closed_port, 0);
  WritePortFile(std::to_string(closed_port) + "\n");
  testing::internal::CaptureStderr();
  EXPECT_FALSE(base::ws_send_message("x", 1, nullptr));
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_GT(err.size(), 1u);
  EXPECT_EQ(err.back(), '\n');

  testing::internal::CaptureStderr();
  EXPECT_EQ(base::ws_client_connect("127.0.0.1", closed_port), nullptr);
  err = testing::internal::GetCapturedStderr();
  EXPECT_GT(err.size(), 1u);
  EXPECT_EQ(err.back(), '\n');

  // Refused before any attempt: nothing printed.
  testing::internal::CaptureStderr();
  EXPECT_EQ(base::ws_client_connect(nullptr, peer_.port()), nullptr);
  EXPECT_EQ(base::ws_client_connect("127.0.0.1", -1), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(WsClient, MessageContentGoesAsOneTextFrame) {
  WritePortFile(std::to_string(peer_.port()) + "\n");
  const std::string big(200000, 'b');
  const std::string utf8 = "caf\xc3\xa9 \xe2\x9c\x93";
  EXPECT_TRUE(base::ws_send_message("", 0, nullptr));             // an empty text frame
  EXPECT_TRUE(base::ws_send_message("abcdef", 3, nullptr));       // only len bytes
  EXPECT_TRUE(base::ws_send_message(big.data(), big.size(), nullptr));
  EXPECT_TRUE(base::ws_send_message(utf8.data(), utf8.size(), nullptr));
  EXPECT_EQ(peer_.Texts(4), (std::vector<std::string>{"", "abc", big, utf8}));
  for (const auto& e : peer_.Entries(4)) {
    EXPECT_STREQ(e["path"].GetString(), "/websocket");
    if (e.HasMember("type")) {
      EXPECT_STREQ(e["type"].GetString(), "text");
    }
  }
}

TEST_F(WsClient, ConnectionPassedInIsUsedAndClosed) {
  unlink(VLK_HTTP_SERVICE_PORT_FILE);  // the port file plays no part with a connection given
  mg_connection* conn = base::ws_client_connect("127.0.0.1", peer_.port());
  ASSERT_NE(conn, nullptr);
  EXPECT_TRUE(base::ws_send_message("given", 5, conn));
  auto entries = peer_.Entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_STREQ(entries[0]["data"].GetString(), "given");
  // The call closed the connection: the service saw it end.
  ASSERT_TRUE(entries[1].HasMember("event"));
  EXPECT_STREQ(entries[1]["event"].GetString(), "closed");
}

}  // namespace
