// What of a reply is shown in the log: the allowed lines of its header, and the first bytes of
// a text, each through the filter (redact_filter.h).
#include "proxy/redact.h"

#include <algorithm>
#include <vector>

#include "http_header.h"
#include "proxy/redact_filter.h"
#include "secret.h"
#include "string_util.h"

namespace update::proxy {

namespace {

using base::EqualNoCase;
using internal::HiddenBytes;
using internal::Lookahead;

// Put in place of a hidden value.
constexpr char kHidden[] = "(hidden)";

// The most header lines shown after the status line, and the most of each value shown.
constexpr std::size_t kMaxShownLines = 8;
constexpr std::size_t kMaxShownValue = 64;

// Appends logged[begin, end) as it is shown: each run of hidden bytes as kHidden, cut once
// `limit` characters are shown (kHidden counts as its own size and is never cut). Returns
// whether bytes were left out.
bool AppendShown(std::string& out, std::string_view logged, const std::vector<bool>& hidden,
                 std::size_t begin, std::size_t end, std::size_t limit) {
  std::size_t shown = 0;
  std::size_t at = begin;
  while (at < end && shown < limit) {
    std::size_t run = at;
    while (run < end && hidden[run] == hidden[at]) ++run;
    if (hidden[at]) {
      out += kHidden;
      shown += sizeof kHidden - 1;
      at = run;
      continue;
    }
    const std::size_t size = std::min(run - at, limit - shown);
    out.append(logged.substr(at, size));
    shown += size;
    at += size;
  }
  return at < end;
}

// The header lines that are shown, by the name they are shown under, which also names them in
// the reply (in any letter case). Of Proxy-Authenticate only the scheme is shown: its
// parameters are the proxy's to choose.
constexpr const char* kShownNames[] = {"Content-Length", "Content-Type", "Server", "Via",
                                       "Proxy-Authenticate", "Retry-After"};
constexpr std::string_view kSchemeOnly = "Proxy-Authenticate";

const char* ShownName(std::string_view name) {
  for (const char* shown : kShownNames) {
    if (EqualNoCase(name, shown)) return shown;
  }
  return nullptr;
}

// The lines of a reply header that are shown, as they are logged (the status line, then
// "Name: value" lines, "\n" between them), each value cut `window` characters in, and where
// each value stands in that text.
struct ShownLines {
  struct Line {
    const char* name;  // null for the status line
    std::size_t begin;
    std::size_t end;
  };
  Secret text;
  std::vector<Line> lines;
};

ShownLines Collected(std::string_view reply, std::size_t window) {
  ShownLines shown;
  // Read as the program reads it (http_header.h), so that the log shows what it went by.
  const http_header::Header header(reply);
  shown.lines.push_back({nullptr, 0, 0});
  const std::string_view status = header.StatusLine().substr(0, window);
  shown.text.Append(status);
  shown.lines.back().end = status.size();
  for (const http_header::Header::Field& field : header.Fields()) {
    if (shown.lines.size() > kMaxShownLines) break;
    const char* name = ShownName(field.name);
    if (name == nullptr) continue;
    std::string_view value = field.value;
    if (name == kSchemeOnly) value = value.substr(0, value.find_first_of(" \t,"));
    value = value.substr(0, window);
    shown.text.Append("\n");
    shown.text.Append(name);
    shown.text.Append(": ");
    shown.lines.push_back({name, shown.text.size(), shown.text.size() + value.size()});
    shown.text.Append(value);
  }
  return shown;
}

}  // namespace

std::string_view ReplyHeader(std::string_view reply) { return http_header::Cut(reply); }

std::string ShownHeader(std::string_view reply, const Secrets& secrets) {
  const ShownLines shown = Collected(reply, kMaxShownValue + Lookahead(secrets));
  const std::string_view logged = shown.text.view();
  // Each value reaches far enough past what is shown for every copy that starts in it to end in
  // it.
  const std::vector<bool> hidden = HiddenBytes(logged, secrets, false);
  std::string out;
  for (const ShownLines::Line& line : shown.lines) {
    if (line.name != nullptr) out += "\n" + std::string(line.name) + ": ";
    AppendShown(out, logged, hidden, line.begin, line.end, kMaxShownValue);
  }
  return out;
}

std::string ShownText(std::string_view text, std::size_t limit, const Secrets& secrets,
                      bool& cut) {
  const std::string_view searched = text.substr(0, limit + Lookahead(secrets));
  const std::vector<bool> hidden = HiddenBytes(searched, secrets, true);
  std::string out;
  cut = AppendShown(out, searched, hidden, 0, searched.size(), limit) ||
        searched.size() < text.size();
  return out;
}

}  // namespace update::proxy
