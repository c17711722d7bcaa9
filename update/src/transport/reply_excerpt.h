// Naming a reply that is not an update package: a captive portal, a proxy or a server of
// something else answering in the distribution server's place. The log line shows how the reply
// begins, cut short (the log writer escapes it), which is what tells a support engineer who
// answered. Through a proxy, whatever answers may echo the credential: the excerpt passes the
// filter of proxy/redact.h.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <system_error>

#include "proxy/redact.h"

namespace update {

// How many bytes of such a reply are shown.
inline constexpr std::size_t kExcerptBytes = 64;

// The first `limit` bytes of `bytes`, up to a NUL, in double quotes, as they stand (the log
// writer escapes control bytes and line breaks) but for what the filter hides of `secrets`;
// "..." follows the closing quote when bytes were left out.
std::string Excerpt(std::string_view bytes, const proxy::Secrets& secrets,
                    std::size_t limit = kExcerptBytes);

// Whether a read that ended with `ec`, holding `body` of what should have been the package,
// ended on something that is no package: a package header that fails its check, or an end of
// the stream before a whole header with some bytes of it in.
bool EndedOnNoPackage(const std::error_code& ec, std::string_view body);

// Logs at level 3 that the reply is not an update package, with `detail` (what else is known
// of it, such as its HTTP status; may be empty) and how `body` begins (Excerpt).
void LogNotAPackage(const std::string& detail, std::string_view body,
                    const proxy::Secrets& secrets);

}  // namespace update
