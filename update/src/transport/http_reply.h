// What a reply header means to the transports: its status code, a server's request to wait (429
// Too Many Requests, 503 Service Unavailable, with Retry-After), a named line, and the length of
// the body that follows. Each is read by the one reader of a header (http_header.h), the same
// that finds where it ends and that the log's shown header goes through; the transports read its
// bytes, and Downloader::TakeReplyHeader acts on it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace update::http_reply {

// The three-digit status code of the header's status line ("HTTP/1.1 200 OK"); -1 when the
// line holds none (http_header::StatusCode).
int StatusCode(std::string_view header);

// The value of the first header field named `name` (matched without regard to case), without
// the white space around it; empty when there is none (http_header::Header).
std::optional<std::string> Value(std::string_view header, std::string_view name);

// The body's length as the plain-HTTP transport reads it, leniently: the first run of digits in
// the value of the first field named Content-Length, whatever stands before or after it (at
// most the largest std::int32_t); 0 when there is no such field or it holds no digit. Only the
// header's fields count: not the status line, nothing past the empty line.
std::int32_t ContentLength(std::string_view header);

// Whether the status asks the client to come back later.
inline bool AsksToWait(int status) { return status == 429 || status == 503; }

}  // namespace update::http_reply
