// Typed access to the suite's configuration: one section, fetched from the configuration service
// by its request code and parsed into a message of the schema. Root asks over the local IPC
// socket, other users over HTTP on the loopback interface. Nothing is cached.
//
// Configuration messages carry passwords and tokens: never print or log them whole
// (DebugString, ShortDebugString, text format and the like).
#pragma once

#include <unistd.h>

#include <string>

#include "vlk_config.h"

namespace google {
namespace protobuf {
class MessageLite;
}  // namespace protobuf
}  // namespace google

namespace vlkconfig {

class ConfigUtil {
 public:
  // True when message now holds the section parsed from the service's reply; after a reply that
  // does not parse the message is cleared to its schema defaults.
  template <typename T, config_code_t code>
  static bool get_config(T* message) {
    if (getuid() != 0) return user_get_config<T, code>(message);
    if (message == nullptr) return false;
    return ipc_get_config(code, message);
  }

  // The HTTP form of get_config, for callers that are not root.
  template <typename T, config_code_t code>
  static bool user_get_config(T* message) {
    if (message == nullptr) return false;
    return http_get_config(code, message);
  }

  // Milliseconds that the HTTP form waits for the reply header.
  static constexpr int kHttpTimeoutMs = 3000;
  // Largest reply body the HTTP form accepts.
  static constexpr long long kMaxHttpBody = 16 * 1024 * 1024;

 private:
  static bool ipc_get_config(int code, google::protobuf::MessageLite* message);
  static bool http_get_config(int code, google::protobuf::MessageLite* message);
};

// Parses a reply into message; on failure clears it so that it reads as its defaults.
bool parse_config_reply(const std::string& reply, google::protobuf::MessageLite* message);

}  // namespace vlkconfig
