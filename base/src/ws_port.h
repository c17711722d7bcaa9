// Port of the suite's local HTTP and websocket service, published in a port file.
#pragma once

#define VLK_HTTP_SERVICE_PORT_FILE "/var/run/velkarin/vlk_http_service_port.txt"

namespace base {

// The port from the port file: the decimal number at its start (after white space and an
// optional sign), from 1 to 65535; whatever follows the digits (a newline, a NUL, more text) is
// ignored, as the services that write the file leave it. -1 when the file cannot be read, is
// empty, or does not start with such a number.
int ws_get_websocket_port();

// The same rules applied to the text of a port file.
int ws_parse_port_text(const char* text, unsigned long size);

}  // namespace base
