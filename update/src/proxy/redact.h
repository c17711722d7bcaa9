// What of a peer's reply header may be logged. A proxy may echo the request it was sent (some
// do so in their error pages, and an intercepting proxy answers inside the tunnel itself, in
// place of the server), and that request carried the user's credential: the log file is
// readable by others and its lines go to the console too. So every reply header the program
// logs goes through ShownHeader: the status line and the few header lines that explain a
// failure, each cut short, with every copy of the configured credential in them hidden.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "proxy/credential.h"
#include "secret.h"
#include "string_util.h"

namespace update::proxy {

// Put in place of a hidden value.
inline constexpr char kHidden[] = "(hidden)";

// The most of the status line and of each header value that is shown.
inline constexpr std::size_t kMaxShownValue = 64;

// The most header lines shown after the status line.
inline constexpr std::size_t kMaxShownLines = 8;

// The shortest run of the token's letters and digits that is hidden. Three of them turn up by
// chance in ordinary header text far too often to be hidden; from four on, a match is all but
// certainly the token itself.
inline constexpr std::size_t kMinFragment = 4;

// What a reply may show back of the configured credential: the user name and the password
// alone, and the two as Basic authentication sends them, in plain text and in Base64. Only
// referred to, except for what is made of them here.
struct Secrets {
  Secrets(std::string_view user_, std::string_view password_) : user(user_), password(password_) {
    if (user.empty()) return;
    plain = BasicPlain(user, password);
    token = BasicToken(user, password);
  }

  std::string_view user;
  std::string_view password;
  Secret plain;
  Secret token;
};

namespace internal {

inline char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

inline bool IsLetterOrDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Whether c may stand inside a word that a short secret must make up whole to be hidden:
// anything but white space and the characters that separate fields and parameters. "1.1",
// "HTTP/1.1" and "utf-8" are one word each.
inline bool InWord(char c) {
  return c != ' ' && c != '\t' && c != '\n' && c != '\r' &&
         std::string_view(",;:=&?\"'<>()[]{}").find(c) == std::string_view::npos;
}

// A text as it is searched, in lower case, and the stretch of the original that each of its
// characters came from: [begin[i], end[i]).
struct View {
  std::string text;
  std::vector<std::size_t> begin;
  std::vector<std::size_t> end;

  void Add(char c, std::size_t from, std::size_t to) {
    text += Lower(c);
    begin.push_back(from);
    end.push_back(to);
  }
};

// The text, with its %XX escapes decoded when `decode`.
inline View PercentDecoded(std::string_view text, bool decode) {
  View view;
  for (std::size_t i = 0; i < text.size();) {
    if (decode && text[i] == '%' && i + 2 < text.size()) {
      const int high = base::HexDigitValue(text[i + 1]);
      const int low = base::HexDigitValue(text[i + 2]);
      if (high >= 0 && low >= 0) {
        view.Add(static_cast<char>(high * 16 + low), i, i + 3);
        i += 3;
        continue;
      }
    }
    view.Add(text[i], i, i + 1);
    ++i;
  }
  return view;
}

// The letters and digits of a view alone: a token cut into pieces by whatever stands between
// them is one run here.
inline View LettersAndDigits(const View& view) {
  View out;
  for (std::size_t i = 0; i < view.text.size(); ++i) {
    if (IsLetterOrDigit(view.text[i])) out.Add(view.text[i], view.begin[i], view.end[i]);
  }
  return out;
}

inline std::string Lowered(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), Lower);
  return out;
}

// Marks every copy of `secret` in the view, in any letter case. A secret shorter than
// kMinFragment is marked only where it makes up a word of its own (see InWord): one to three
// characters turn up by chance inside most words, and hiding them there would hide the header,
// while a secret that short is found by trying fewer than a million values anyway; what the
// log must not show is a copy of it that stands for itself.
inline void MarkCopies(const View& view, std::string_view secret, std::vector<bool>& hidden) {
  if (secret.empty()) return;
  const std::string wanted = Lowered(secret);
  const bool whole_word = wanted.size() < kMinFragment;
  for (std::size_t at = view.text.find(wanted); at != std::string::npos;
       at = view.text.find(wanted, at + 1)) {
    const std::size_t last = at + wanted.size() - 1;
    if (whole_word && ((at > 0 && InWord(view.text[at - 1])) ||
                       (last + 1 < view.text.size() && InWord(view.text[last + 1])))) {
      continue;
    }
    std::fill(hidden.begin() + view.begin[at], hidden.begin() + view.end[last], true);
  }
}

// Marks every run of at least kMinFragment characters (all of them, when `wanted` is shorter)
// that `text` shares with `wanted` (longest common substrings, found row by row).
inline void MarkRuns(const View& text, const std::string& wanted, std::vector<bool>& hidden) {
  if (wanted.empty()) return;
  const std::size_t least = std::min(kMinFragment, wanted.size());
  // run[j + 1]: how many characters up to the current one of text match wanted up to j.
  std::vector<std::size_t> run(wanted.size() + 1, 0);
  for (std::size_t i = 0; i < text.text.size(); ++i) {
    std::size_t longest = 0;
    for (std::size_t j = wanted.size(); j > 0; --j) {
      run[j] = text.text[i] == wanted[j - 1] ? run[j - 1] + 1 : 0;
      longest = std::max(longest, run[j]);
    }
    if (longest >= least) {
      std::fill(hidden.begin() + text.begin[i + 1 - longest], hidden.begin() + text.end[i], true);
    }
  }
}

// Marks what the view shows of the token, in any letter case: every run of kMinFragment of its
// characters, and every run of kMinFragment of its letters and digits whatever stands between
// them. So a copy without its padding, cut short, in pieces or in another case is hidden.
inline void MarkFragments(const View& view, std::string_view token, std::vector<bool>& hidden) {
  const View wanted = PercentDecoded(token, false);
  MarkRuns(view, wanted.text, hidden);
  MarkRuns(LettersAndDigits(view), LettersAndDigits(wanted).text, hidden);
}

inline bool EndsWithName(std::string_view text, std::string_view name) {
  return text.size() >= name.size() &&
         Lowered(text.substr(text.size() - name.size())) == Lowered(name);
}

// Where the value of a credential header begins in a text: after the first colon whose name
// (compared without regard to case) ends in a credential header's name, wherever that name
// stands, for a value may quote another header ("Server: <li>Proxy-Authorization: ...").
// npos when there is none.
inline std::size_t CredentialColon(std::string_view text) {
  for (std::size_t colon = text.find(':'); colon != std::string_view::npos;
       colon = text.find(':', colon + 1)) {
    std::string_view name = text.substr(0, colon);
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
    // Also Proxy-Authorization and Set-Cookie.
    for (const char* known : {"Authorization", "Cookie"}) {
      if (EndsWithName(name, known)) return colon;
    }
  }
  return std::string_view::npos;
}

inline std::string_view Trimmed(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") + 1 - first);
}

// The header lines that are shown, by the name they are shown under, which also names them in
// the reply (in any letter case). Of Proxy-Authenticate only the scheme is shown: its
// parameters are the proxy's to choose.
constexpr const char* kShownNames[] = {"Content-Length", "Content-Type", "Server", "Via",
                                       "Proxy-Authenticate", "Retry-After"};
constexpr std::string_view kSchemeOnly = "Proxy-Authenticate";

inline const char* ShownName(std::string_view name) {
  for (const char* shown : kShownNames) {
    if (Lowered(name) == Lowered(shown)) return shown;
  }
  return nullptr;
}

}  // namespace internal

// The status line and the header lines of a reply, up to and including the empty line that
// ends them: whatever follows is a body, and an error page is where a proxy echoes the request
// it refused. A line ends at CRLF, LF or a lone CR.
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

// What is logged of the header of `reply` (see ReplyHeader): its status line, then the first
// kMaxShownLines lines of those named in kShownNames, as "Name: value", one a line ("\n"
// between them). Every value (and the status line) is cut after kMaxShownValue characters, and
// whatever in them is a copy of `secrets` (as it stands or percent-encoded; see MarkCopies and
// MarkFragments) or the value of a credential header that they quote is replaced by kHidden.
// Nothing else of the reply is shown: no other header, no continuation line, no body.
inline std::string ShownHeader(std::string_view reply, const Secrets& secrets) {
  using namespace internal;
  // The values, one a line, each cut where what lies past the shown part can no longer be part
  // of a copy that reaches into it (percent-encoded copies are three times as long).
  const std::size_t longest =
      std::max({secrets.user.size(), secrets.password.size(), secrets.plain.size(),
                secrets.token.size()});
  const std::size_t window = kMaxShownValue + 3 * longest;
  struct Entry {
    const char* name;  // null for the status line
    std::size_t begin;
    std::size_t end;
  };
  std::vector<Entry> entries;
  std::string values;
  const std::string_view header = ReplyHeader(reply);
  for (std::size_t start = 0; start < header.size() && entries.size() <= kMaxShownLines;) {
    std::size_t end = header.find_first_of("\r\n", start);
    if (end == std::string_view::npos) end = header.size();
    const std::string_view line = header.substr(start, end - start);
    start = end + 1;
    if (line.empty()) continue;
    const char* name = nullptr;
    std::string_view value = line;
    if (!entries.empty()) {
      const std::size_t colon = line.find(':');
      // A continuation line starts with white space, and is never shown.
      if (line.front() == ' ' || line.front() == '\t' || colon == std::string_view::npos) {
        continue;
      }
      name = ShownName(Trimmed(line.substr(0, colon)));
      if (name == nullptr) continue;
      value = Trimmed(line.substr(colon + 1));
      if (name == kSchemeOnly) value = value.substr(0, value.find_first_of(" \t,"));
    }
    if (!entries.empty()) values += '\n';
    value = value.substr(0, window);
    entries.push_back({name, values.size(), values.size() + value.size()});
    values.append(value);
  }

  std::vector<bool> hidden(values.size(), false);
  for (const bool decode : {false, true}) {
    const View view = PercentDecoded(values, decode);
    for (const std::string_view secret :
         {secrets.token.view(), secrets.plain.view(), secrets.password, secrets.user}) {
      MarkCopies(view, secret, hidden);
    }
    MarkFragments(view, secrets.token.view(), hidden);
  }
  for (const Entry& entry : entries) {
    const std::string_view value(values.data() + entry.begin, entry.end - entry.begin);
    const std::size_t colon = CredentialColon(value);
    if (colon == std::string_view::npos) continue;
    const std::size_t from = value.find_first_not_of(" \t", colon + 1);
    if (from != std::string_view::npos) {
      std::fill(hidden.begin() + entry.begin + from, hidden.begin() + entry.end, true);
    }
  }

  std::string out;
  for (const Entry& entry : entries) {
    if (!out.empty()) out += '\n';
    if (entry.name != nullptr) out += std::string(entry.name) + ": ";
    std::size_t shown = 0;
    for (std::size_t at = entry.begin; at < entry.end && shown < kMaxShownValue;) {
      std::size_t run = at;
      while (run < entry.end && hidden[run] == hidden[at]) ++run;
      if (hidden[at]) {
        out += kHidden;
        shown += sizeof kHidden - 1;
      } else {
        const std::size_t size = std::min(run - at, kMaxShownValue - shown);
        out.append(values, at, size);
        shown += size;
      }
      at = run;
    }
  }
  return out;
}

}  // namespace update::proxy
