// The filter of what a reply shows of the proxy credential (secrets.h): which bytes of a text, as
// it is logged, are hidden. What it finds: redact_filter.cpp.
#pragma once

#include <algorithm>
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

inline char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

inline bool EqualNoCase(std::string_view a, std::string_view b) {
  const auto same = [](char x, char y) { return Lower(x) == Lower(y); };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), same);
}

// `text` without the spaces and tabs around it, as a header line's name and value are read.
inline std::string_view Trimmed(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") + 1 - first);
}

// For each byte of `logged`, whether the filter hides it. `cut_short`: the text is the start of
// a longer one (a reply's body as far as it was read), so it may end in the start of a copy.
std::vector<bool> HiddenBytes(std::string_view logged, const Secrets& secrets, bool cut_short);

// How far past what is shown the filter looks, so that a copy that reaches into the shown part
// from past it is found (and hidden) too.
std::size_t Lookahead(const Secrets& secrets);

}  // namespace update::proxy::internal
