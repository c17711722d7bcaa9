/*
 * Opens a plain websocket client connection with civetweb and sends one text frame over it. When
 * the caller gives no connection, it connects to the local service itself. ws_send_message closes
 * the connection after the send on every path.
 */
#include "ws_client.h"

#include <civetweb.h>
#include <stdio.h>

#include "ws_port.h"

namespace base {

mg_connection* ws_client_connect(const char* host, int port) {
  if (host == nullptr || port < 0) return nullptr;
  char error[1024] = {0};
  mg_connection* conn = mg_connect_websocket_client(host, port, 0, error, sizeof error,
                                                    "/websocket", nullptr, nullptr, nullptr,
                                                    nullptr);
  if (conn == nullptr) fprintf(stderr, "%s\n", error);
  return conn;
}

bool ws_send_message(const char* text, size_t len, mg_connection* conn) {
  if (conn == nullptr) {
    conn = ws_client_connect("127.0.0.1", ws_get_websocket_port());
    if (conn == nullptr) return false;
  }
  const int written = mg_websocket_client_write(conn, MG_WEBSOCKET_OPCODE_TEXT,
                                                text == nullptr ? "" : text, len);
  mg_close_connection(conn);
  // Only -1 from the write counts as a failure; any other result is taken as sent.
  return written != -1;
}

}  // namespace base
