// What the program reads of an HTTP reply header: where it ends, its status code, a server's
// request to wait (429 Too Many Requests, 503 Service Unavailable, with Retry-After), a named
// line, and the length of the body that follows.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace update::http_reply {

// What ends a reply header: the end of its last line, then the empty line.
inline constexpr std::string_view kHeaderEnd = "\r\n\r\n";

// The three-digit status code of the header's status line ("HTTP/1.1 200 OK"); -1 when the
// line holds none.
int StatusCode(std::string_view header);

// The value of the first header line named `name` (matched without regard to case), without
// the white space around it; empty when there is none. Only the header's lines are looked at.
std::optional<std::string> Value(std::string_view header, std::string_view name);

// The body's length as the plain-HTTP transport reads it, leniently: the first run of digits in
// the value of the first line named Content-Length, whatever stands before or after it (at
// most the largest std::int32_t); 0 when there is no such line or it holds no digit. Every line
// of `header` is looked at, from the first on, the one after an empty line of bare line ends
// too: the transport has cut `header` at its first kHeaderEnd.
std::int32_t ContentLength(std::string_view header);

// Whether the status asks the client to come back later.
inline bool AsksToWait(int status) { return status == 429 || status == 503; }

}  // namespace update::http_reply
