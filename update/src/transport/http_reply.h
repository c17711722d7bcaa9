// What the program reads of an HTTP reply header besides its length: the status code, and a
// server's request to wait (429 Too Many Requests, 503 Service Unavailable, with Retry-After).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace update::http_reply {

// The three-digit status code of the header's status line ("HTTP/1.1 200 OK"); -1 when the
// line holds none.
int StatusCode(std::string_view header);

// The value of the first header line named `name` (matched without regard to case), without
// the white space around it; empty when there is none. Only the header's lines are looked at.
std::optional<std::string> Value(std::string_view header, std::string_view name);

// Whether the status asks the client to come back later.
inline bool AsksToWait(int status) { return status == 429 || status == 503; }

}  // namespace update::http_reply
