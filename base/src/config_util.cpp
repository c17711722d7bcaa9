/*
 * Fetches one configuration section by request code and parses it into a protobuf message, either
 * through the IPC call vlk_get_config or by an HTTP GET to the loopback port that
 * ws_get_websocket_port reports. Both paths end in parse_config_reply, which clears the message
 * when parsing fails. The HTTP path waits up to kHttpTimeoutMs for the header, checks the declared
 * length, then reads exactly that many body bytes.
 */
#include "config_util.h"

#include <civetweb.h>
#include <google/protobuf/message_lite.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

#include "c_ptr.h"
#include "ws_port.h"

namespace vlkconfig {

namespace {

constexpr const char* kLoopback = "127.0.0.1";
constexpr size_t kErrorTextSize = 512;

using ConnectionPtr = base::CPtr<mg_connection, mg_close_connection>;

void InitHttpLibrary() {
  // call_once runs the library initialisation a single time even when threads race into their
  // first fetch.
  static std::once_flag once;
  std::call_once(once, [] { mg_init_library(0); });
}

// Reads exactly size bytes of body; false when the peer stops or fails before all of it arrived.
bool ReadBody(mg_connection* conn, std::string* body, size_t size) {
  body->assign(size, '\0');
  size_t got = 0;
  while (got < size) {
    // mg_read may return fewer bytes than asked, so the loop advances got until size is reached; a
    // return of 0 or less means the peer closed or failed.
    int n = mg_read(conn, &(*body)[got], size - got);
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

bool parse_config_reply(const std::string& reply, google::protobuf::MessageLite* message) {
  if (message->ParseFromString(reply)) return true;
  message->Clear();
  return false;
}

bool ConfigUtil::ipc_get_config(int code, google::protobuf::MessageLite* message) {
  char* raw = nullptr;
  int n = vlk_get_config(&raw, code);
  // The returned buffer is owned here and freed on every path, including when n is negative.
  base::CPtr<char, std::free> copy(raw);
  if (n < 0 || !copy) return false;
  return parse_config_reply(std::string(copy.get(), static_cast<size_t>(n)), message);
}

bool ConfigUtil::http_get_config(int code, google::protobuf::MessageLite* message) {
  int port = base::ws_get_websocket_port();
  if (port < 0) return false;
  InitHttpLibrary();
  char error[kErrorTextSize] = {0};
  ConnectionPtr conn(mg_connect_client(kLoopback, port, 0, error, sizeof(error)));
  if (!conn) {
    std::fprintf(stderr, "Failed to connect to confighandler: %s\n", error);
    return false;
  }
  mg_printf(conn.get(), "GET /config?request=%d HTTP/1.0\r\n", code);
  mg_printf(conn.get(), "Host: %s\r\n\r\n", kLoopback);
  if (mg_get_response(conn.get(), error, sizeof(error), kHttpTimeoutMs) < 0) {
    std::fprintf(stderr, "Failed to get confighandler response: %s\n", error);
    return false;
  }
  const mg_response_info* info = mg_get_response_info(conn.get());
  if (info == nullptr) return false;
  // The body length sizes a buffer: a missing, negative or oversized length is refused.
  long long length = info->content_length;
  if (length < 0 || length > kMaxHttpBody) {
    std::fprintf(stderr, "Invalid confighandler response length: %lld\n", length);
    return false;
  }
  std::string body;
  // A zero length is refused too, so an empty body never parses into an all-default message.
  if (length == 0 || !ReadBody(conn.get(), &body, static_cast<size_t>(length))) {
    std::fprintf(stderr, "Failed to read response content.\n");
    return false;
  }
  if (!parse_config_reply(body, message)) {
    std::fprintf(stderr, "Failed to parse serialized configuration.\n");
    return false;
  }
  return true;
}

}  // namespace vlkconfig
