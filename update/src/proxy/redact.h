// What of a proxy's reply may be logged. A proxy may echo the request it was sent (some do so
// in their error pages), and the request carries the user's credential: the log file is
// readable by others and its lines go to the console too, so no credential may reach it.
#pragma once

#include <cctype>
#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace update::proxy {

// Put in place of a hidden value.
inline constexpr char kHidden[] = "(hidden)";

namespace internal {

inline bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// Whether a header of this name carries a credential (names compared without regard to case).
inline bool CredentialHeader(std::string_view name) {
  while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
  while (!name.empty() && (name.front() == ' ' || name.front() == '\t')) name.remove_prefix(1);
  for (const char* known : {"Authorization", "Proxy-Authorization", "Cookie", "Set-Cookie"}) {
    if (SameName(name, known)) return true;
  }
  return false;
}

}  // namespace internal

// `text` with the value of every credential header line replaced by kHidden (the name and the
// line break stay), continuation lines of such a header included, and then every occurrence of
// each non-empty `secrets` entry replaced wherever it stands. A line ends at CR or LF, so a
// reply that breaks its lines oddly hides nothing behind a lone CR.
inline std::string HideCredentials(std::string_view text,
                                   std::initializer_list<std::string_view> secrets = {}) {
  std::string out;
  out.reserve(text.size());
  bool hiding = false;  // inside a credential header, whose folded lines are hidden too
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find_first_of("\r\n", start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    const bool folded = !line.empty() && (line.front() == ' ' || line.front() == '\t');
    const std::size_t colon = line.find(':');
    if (folded && hiding) {
      out += line.front();
      out += kHidden;
    } else if (colon != std::string_view::npos &&
               internal::CredentialHeader(line.substr(0, colon))) {
      out.append(line.substr(0, colon + 1));
      out += ' ';
      out += kHidden;
      hiding = true;
    } else {
      out.append(line);
      hiding = false;
    }
    const std::size_t next = text.find_first_not_of("\r\n", end);
    const std::size_t breaks_end = next == std::string_view::npos ? text.size() : next;
    const std::string_view breaks = text.substr(end, breaks_end - end);
    out.append(breaks);
    // More than one line break in a row holds an empty line, which nothing folds across.
    if (breaks.size() > 1 && breaks != "\r\n") hiding = false;
    start = breaks_end;
  }
  for (const std::string_view secret : secrets) {
    if (secret.empty()) continue;
    std::string clean;
    clean.reserve(out.size());
    std::size_t from = 0;
    for (std::size_t at = out.find(secret); at != std::string::npos;
         at = out.find(secret, from)) {
      clean.append(out, from, at - from);
      clean += kHidden;
      from = at + secret.size();
    }
    clean.append(out, from, std::string::npos);
    out = std::move(clean);
  }
  return out;
}

}  // namespace update::proxy
