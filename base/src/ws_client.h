// One text message to the suite's local websocket service.
#pragma once

#include <stddef.h>

struct mg_connection;

namespace base {

// A websocket client connection to host:port, path "/websocket", no TLS; null on failure
// (the library's error text goes to standard error).
mg_connection* ws_client_connect(const char* host, int port);

// Sends text as one websocket text frame and closes the connection (also one passed in).
// With a null connection it first connects to 127.0.0.1 at the service's published port.
bool ws_send_message(const char* text, size_t len, mg_connection* conn);

}  // namespace base
