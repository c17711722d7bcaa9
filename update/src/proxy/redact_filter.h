// The filter of what a reply shows of the proxy credential (secrets.h): which bytes of a text, as
// it is logged, are hidden. What it finds: redact_filter.cpp.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "proxy/secrets.h"

namespace update::proxy {

// The shortest run of a Base64 form's letters and digits that is hidden. Three of them turn up by
// chance in ordinary header text far too often to be hidden; from four on, a match is all but
// certainly the form itself.
inline constexpr std::size_t kMinFragment = 4;

}  // namespace update::proxy

namespace update::proxy::internal {

// For each byte of `logged`, whether the filter hides it. `cut_short`: the text is the start of
// a longer one (a reply's body as far as it was read), so it may end in the start of a copy.
std::vector<bool> HiddenBytes(std::string_view logged, const Secrets& secrets, bool cut_short);

// How far past what is shown the filter looks, so that a copy that reaches into the shown part
// from past it is found (and hidden) too.
std::size_t Lookahead(const Secrets& secrets);

}  // namespace update::proxy::internal
