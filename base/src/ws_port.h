// Port of the suite's local HTTP and websocket service, published in a port file.
#pragma once

#define VLK_HTTP_SERVICE_PORT_FILE "/var/run/velkarin/vlk_http_service_port.txt"

namespace base {

// The port from the port file: a decimal number from 1 to 65535, optionally surrounded by white
// space. -1 when the file cannot be read, is empty, or holds anything else.
int ws_get_websocket_port();

// The same rules applied to the text of a port file.
int ws_parse_port_text(const char* text, unsigned long size);

}  // namespace base
