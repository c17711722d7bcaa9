// What a proxy's refusal with 407 says about how to go on: the challenges of its
// Proxy-Authenticate headers, and whether the connection can carry the next request.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "secret.h"

namespace update::proxy::http {

// One challenge (RFC 9110, 11.2): its scheme, and either the token that follows it (Negotiate
// and NTLM carry one on the legs after the first) or its parameters. A token may be the proxy's
// half of an authentication exchange, so it is kept as a Secret.
struct Challenge {
  std::string scheme;
  Secret token;
  std::vector<std::pair<std::string, std::string>> params;
};

// Every challenge of every Proxy-Authenticate header line of `header`, in the proxy's order:
// several header lines, several challenges in one line, quoted parameter values (a comma in
// one separates nothing). The header is bounded by the reply's own bound, and so is this.
std::vector<Challenge> Challenges(std::string_view header);

// Whether `a` names the same scheme as `b` (scheme names are case-insensitive).
bool SameScheme(std::string_view a, std::string_view b);

// How the body of a refusal is delimited and whether the connection stays open after it.
struct Continuation {
  bool keep_alive = false;  // false: the next request goes on a new connection
  std::size_t body = 0;     // the body's size by its Content-Length, when keep_alive
};

// What the header of a refusal says of its connection: it stays open for another request when
// the proxy keeps it (HTTP/1.1 unless "close"; HTTP/1.0 only with "keep-alive") and the body's
// end is known from one Content-Length of at most `max_body` bytes (no Transfer-Encoding).
Continuation ContinuationOf(std::string_view header, std::size_t max_body);

}  // namespace update::proxy::http
