// The status of an HTTP proxy's reply to CONNECT, read from its status line.
#pragma once

#include <string_view>

namespace update::proxy::http {

// The status code of the reply's status line as the one reader of a header reads it
// (http_header::StatusCode): "HTTP/1.0" or "HTTP/1.1", one space, three digits, then a space or
// the line's end. -1 for any other beginning, another protocol version included.
int ConnectStatus(std::string_view reply);

// Whether a reply with this status opens the tunnel: any 2xx status does (RFC 9110, 9.3.6),
// whatever the reason phrase says.
constexpr bool TunnelGranted(int status) { return status >= 200 && status <= 299; }

}  // namespace update::proxy::http
