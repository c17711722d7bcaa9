// What a peer's reply may show in the log once the proxy credential was sent. A proxy may echo
// the request it was sent (some do so in their error pages, and an intercepting proxy answers
// inside the tunnel itself, in place of the server), and that request carried the user's
// credential: the log file is readable by others and its lines go to the console too. So every
// text of a reply that the program logs passes one filter, on the text as it is logged: the
// reply header (ShownHeader: its status line and at most eight lines of Content-Length,
// Content-Type, Server, Via, Proxy-Authenticate, its scheme alone, and Retry-After), and the
// first bytes of a reply that is no package and the texts of a TLS server's handshake, its
// certificates' subjects and its OCSP answer (ShownText).
// What the filter hides: redact_filter.cpp.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "proxy/secrets.h"

namespace update::proxy {

// The status line and the header lines of a reply, up to and including the empty line that
// ends them: whatever follows is a body, and an error page is where a proxy echoes the request
// it refused. Where a line and the header end is the one reader's rule (http_header.h).
std::string_view ReplyHeader(std::string_view reply);

// What is logged of the header of `reply`, read as the program reads it (http_header::Header):
// its status line, then the first eight fields of Content-Length, Content-Type, Server, Via,
// Proxy-Authenticate (its scheme alone) and Retry-After, as "Name: value", one a line ("\n"
// between them), each value (continuation lines joined on, as the program reads it) and the
// status line cut after 64 characters, and what the filter finds in them replaced by
// "(hidden)". Nothing else of the reply is shown: no other header, no line that is no field,
// no body.
std::string ShownHeader(std::string_view reply, const Secrets& secrets);

// The first `limit` characters of `text` as they may be logged, with what the filter finds
// replaced by "(hidden)" (which counts as its own size, and is never cut); `text` is taken for
// the start of a longer text (the start of a copy at its end is hidden too). `cut` tells
// whether characters of `text` were left out.
std::string ShownText(std::string_view text, std::size_t limit, const Secrets& secrets,
                      bool& cut);

}  // namespace update::proxy
