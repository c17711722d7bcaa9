// What of a proxy's reply may be logged. A proxy may echo the request it was sent (some do so
// in their error pages), and the request carries the user's credential: the log file is
// readable by others and its lines go to the console too, so no credential may reach it.
#pragma once

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "string_util.h"

namespace update::proxy {

// Put in place of a hidden value.
inline constexpr char kHidden[] = "(hidden)";

// The credential a request carried, as a reply may show it back.
struct Sent {
  // The authorization value as sent (Base64): no run of kMinFragment or more of its characters
  // is shown, so a copy without its padding, cut short or cut in two is hidden as well.
  std::string_view token;
  // User name, colon and password: no whole copy is shown.
  std::string_view plain;
};

// The shortest run of the token's characters that is hidden. Three Base64 characters (18 bits)
// turn up by chance in ordinary header text far too often to be hidden; from four on, a match
// is all but certainly the token itself.
inline constexpr std::size_t kMinFragment = 4;

namespace internal {

inline bool EndsWithName(std::string_view text, std::string_view name) {
  if (text.size() < name.size()) return false;
  text.remove_prefix(text.size() - name.size());
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) !=
        std::tolower(static_cast<unsigned char>(name[i]))) {
      return false;
    }
  }
  return true;
}

// Where the value of a credential header begins in the line: after the first colon whose name
// (compared without regard to case) ends in a credential header's name, wherever that name
// stands, for a header may quote another one ("X-Request: <li>Proxy-Authorization: ...").
// npos when there is none.
inline std::size_t CredentialColon(std::string_view line) {
  for (std::size_t colon = line.find(':'); colon != std::string_view::npos;
       colon = line.find(':', colon + 1)) {
    std::string_view name = line.substr(0, colon);
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
    // Also Proxy-Authorization and Set-Cookie.
    for (const char* known : {"Authorization", "Cookie"}) {
      if (EndsWithName(name, known)) return colon;
    }
  }
  return std::string_view::npos;
}

// A stretch of a line to hide: [begin, end).
struct Span {
  std::size_t begin;
  std::size_t end;
};

// A line with its %XX escapes decoded, and where in the line each character came from.
struct Decoded {
  std::string text;
  std::vector<std::size_t> from;  // one offset per character of text, then the line's size
};

inline Decoded PercentDecoded(std::string_view line) {
  Decoded decoded;
  decoded.text.reserve(line.size());
  decoded.from.reserve(line.size() + 1);
  for (std::size_t i = 0; i < line.size();) {
    decoded.from.push_back(i);
    if (line[i] == '%' && i + 2 < line.size()) {
      const int high = base::HexDigitValue(line[i + 1]);
      const int low = base::HexDigitValue(line[i + 2]);
      if (high >= 0 && low >= 0) {
        decoded.text += static_cast<char>(high * 16 + low);
        i += 3;
        continue;
      }
    }
    decoded.text += line[i];
    ++i;
  }
  decoded.from.push_back(line.size());
  return decoded;
}

// Adds the spans of text that are runs of at least `least` characters of token (longest common
// substrings, found row by row), and every whole copy of plain; `from` maps them back to the
// line (empty: text is the line itself).
inline void FindSent(std::string_view text, const std::vector<std::size_t>& from,
                     const Sent& sent, std::vector<Span>& spans) {
  const auto add = [&](std::size_t begin, std::size_t end) {
    if (from.empty()) {
      spans.push_back({begin, end});
    } else {
      spans.push_back({from[begin], from[end]});
    }
  };
  const std::string_view token = sent.token;
  if (!token.empty()) {
    const std::size_t least = std::min(kMinFragment, token.size());
    // run[j + 1]: how many characters up to the current one of text match token up to j.
    std::vector<std::size_t> run(token.size() + 1, 0);
    for (std::size_t i = 0; i < text.size(); ++i) {
      std::size_t longest = 0;
      for (std::size_t j = token.size(); j > 0; --j) {
        run[j] = text[i] == token[j - 1] ? run[j - 1] + 1 : 0;
        longest = std::max(longest, run[j]);
      }
      if (longest >= least) add(i + 1 - longest, i + 1);
    }
  }
  if (!sent.plain.empty()) {
    for (std::size_t at = text.find(sent.plain); at != std::string_view::npos;
         at = text.find(sent.plain, at + 1)) {
      add(at, at + sent.plain.size());
    }
  }
}

// `line` with what it shows of the credential sent, as it stands or percent-encoded, replaced
// by kHidden; overlapping finds are hidden as one.
inline std::string HideSent(std::string_view line, const Sent& sent) {
  std::vector<Span> spans;
  FindSent(line, {}, sent, spans);
  if (line.find('%') != std::string_view::npos) {
    const Decoded decoded = PercentDecoded(line);
    FindSent(decoded.text, decoded.from, sent, spans);
  }
  if (spans.empty()) return std::string(line);
  std::sort(spans.begin(), spans.end(),
            [](const Span& a, const Span& b) { return a.begin < b.begin; });
  std::string out;
  out.reserve(line.size());
  std::size_t shown = 0;  // the line is copied or hidden up to here
  for (std::size_t i = 0; i < spans.size();) {
    std::size_t end = spans[i].end;
    std::size_t next = i + 1;
    while (next < spans.size() && spans[next].begin < end) end = std::max(end, spans[next++].end);
    out.append(line.substr(shown, spans[i].begin - shown));
    out += kHidden;
    shown = end;
    i = next;
  }
  out.append(line.substr(shown));
  return out;
}

}  // namespace internal

// The status line and the header lines of a reply, up to and including the empty line that
// ends them: whatever follows is a body, and an error page is where a proxy echoes the request
// it refused. A line ends at CRLF, LF or a lone CR, as in HideCredentials.
inline std::string_view ReplyHeader(std::string_view reply) {
  bool line_start = true;
  for (std::size_t at = 0; at < reply.size();) {
    const char c = reply[at];
    if (c != '\r' && c != '\n') {
      line_start = false;
      ++at;
      continue;
    }
    at += c == '\r' && at + 1 < reply.size() && reply[at + 1] == '\n' ? 2 : 1;
    if (line_start) return reply.substr(0, at);
    line_start = true;
  }
  return reply;
}

// `text` with the value of every credential header replaced by kHidden (the name and the line
// break stay), continuation lines of such a header included, and with what the rest shows of
// the credential sent hidden too (see Sent). A line ends at CR or LF, so a reply that breaks
// its lines oddly hides nothing behind a lone CR.
inline std::string HideCredentials(std::string_view text, const Sent& sent = {}) {
  std::string out;
  out.reserve(text.size());
  bool hiding = false;  // inside a credential header, whose folded lines are hidden too
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find_first_of("\r\n", start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    const bool folded = !line.empty() && (line.front() == ' ' || line.front() == '\t');
    const std::size_t colon = internal::CredentialColon(line);
    if (folded && hiding) {
      out += line.front();
      out += kHidden;
    } else if (colon != std::string_view::npos) {
      out += internal::HideSent(line.substr(0, colon + 1), sent);
      out += ' ';
      out += kHidden;
      hiding = true;
    } else {
      out += internal::HideSent(line, sent);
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
  return out;
}

}  // namespace update::proxy
