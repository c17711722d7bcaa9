// Reading a 407's header: its challenges (RFC 9110, 11.2 and 5.6) and its connection.
#include "proxy/challenge.h"

#include <algorithm>

#include "http_header.h"
#include "string_util.h"

namespace update::proxy::http {

namespace {

using base::EqualNoCase;
using base::Trimmed;

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

bool IsAlnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// A character of a token (RFC 9110, 5.6.2).
bool IsTokenChar(char c) {
  return IsAlnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// A character of a token68 before its padding (RFC 9110, 11.2).
bool IsToken68Char(char c) {
  return IsAlnum(c) || std::string_view("-._~+/").find(c) != std::string_view::npos;
}

// The values of every field named `name`, in order, as the one reader of a header reads them
// (http_header.h: continuation lines joined on). A value may hold a token: each is a Secret.
std::vector<Secret> HeaderValues(const http_header::Header& header, std::string_view name) {
  std::vector<Secret> values;
  for (const std::string_view value : header.All(name)) values.emplace_back(value);
  return values;
}

// Reads the parts of one header value in turn.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  bool AtEnd() const { return at_ == text_.size(); }
  char Peek() const { return AtEnd() ? '\0' : text_[at_]; }
  void SkipBlanks() {
    while (!AtEnd() && IsBlank(text_[at_])) ++at_;
  }
  void SkipSeparators() {
    while (!AtEnd() && (IsBlank(text_[at_]) || text_[at_] == ',')) ++at_;
  }
  // Past whatever is left of a list element that does not parse.
  void SkipElement() {
    while (!AtEnd() && text_[at_] != ',') ++at_;
  }

  std::string_view Token() {
    const std::size_t begin = at_;
    while (!AtEnd() && IsTokenChar(text_[at_])) ++at_;
    return text_.substr(begin, at_ - begin);
  }

  // A token68 that makes up the rest of a list element; nothing is read when there is none.
  std::string_view Token68() {
    std::size_t end = at_;
    while (end < text_.size() && IsToken68Char(text_[end])) ++end;
    if (end == at_) return {};
    while (end < text_.size() && text_[end] == '=') ++end;
    std::size_t after = end;
    while (after < text_.size() && IsBlank(text_[after])) ++after;
    if (after < text_.size() && text_[after] != ',') return {};
    const std::string_view token = text_.substr(at_, end - at_);
    at_ = after;
    return token;
  }

  // A token or a quoted string, unquoted; an unterminated quote runs to the end.
  std::string Value() {
    if (Peek() != '"') return std::string(Token());
    ++at_;
    std::string value;
    while (!AtEnd() && text_[at_] != '"') {
      if (text_[at_] == '\\' && at_ + 1 < text_.size()) ++at_;
      value += text_[at_++];
    }
    if (!AtEnd()) ++at_;
    return value;
  }

  bool Take(char c) {
    if (Peek() != c) return false;
    ++at_;
    return true;
  }

 private:
  std::string_view text_;
  std::size_t at_ = 0;
};

// Appends the challenges of one Proxy-Authenticate value.
void Parse(std::string_view value, std::vector<Challenge>& out) {
  Reader reader(value);
  // Parameters that come before any scheme belong to no challenge.
  Challenge* current = nullptr;
  while (true) {
    reader.SkipSeparators();
    if (reader.AtEnd()) return;
    const std::string_view name = reader.Token();
    if (name.empty()) {
      reader.SkipElement();
      continue;
    }
    reader.SkipBlanks();
    if (reader.Take('=')) {
      reader.SkipBlanks();
      std::string param = reader.Value();
      if (current != nullptr) current->params.emplace_back(std::string(name), std::move(param));
      reader.SkipElement();
      continue;
    }
    current = &out.emplace_back();
    current->scheme = std::string(name);
    const std::string_view token = reader.Token68();
    if (!token.empty()) current->token = Secret(token);
  }
}

// Whether one of the comma-separated elements of `values` is `wanted` (in any letter case).
bool ListHas(const std::vector<Secret>& values, std::string_view wanted) {
  for (const Secret& value : values) {
    std::string_view rest = value.view();
    while (!rest.empty()) {
      const std::size_t comma = rest.find(',');
      if (EqualNoCase(Trimmed(rest.substr(0, comma)), wanted)) return true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return false;
}

// The one Content-Length of a header (repeats must agree), when it is at most `max`.
bool BodyLength(const http_header::Header& header, std::size_t max, std::size_t& length) {
  const std::vector<Secret> values = HeaderValues(header, "Content-Length");
  if (values.empty()) return false;
  for (const Secret& value : values) {
    if (value.view() != values.front().view() || value.empty()) return false;
  }
  std::size_t n = 0;
  for (const char c : values.front().view()) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<std::size_t>(c - '0');
    if (n > max) return false;
  }
  length = n;
  return true;
}

}  // namespace

std::vector<Challenge> Challenges(std::string_view header) {
  std::vector<Challenge> out;
  const http_header::Header read(header);
  for (const Secret& value : HeaderValues(read, "Proxy-Authenticate")) Parse(value.view(), out);
  return out;
}

bool SameScheme(std::string_view a, std::string_view b) { return EqualNoCase(a, b); }

Continuation ContinuationOf(std::string_view header, std::size_t max_body) {
  Continuation next;
  const http_header::Header read(header);
  std::vector<Secret> connection = HeaderValues(read, "Connection");
  for (Secret& value : HeaderValues(read, "Proxy-Connection")) {
    connection.push_back(std::move(value));
  }
  const bool kept = read.OneZero() ? ListHas(connection, "keep-alive") : !ListHas(connection, "close");
  if (!kept || !HeaderValues(read, "Transfer-Encoding").empty()) return next;
  next.keep_alive = BodyLength(read, max_body, next.body);
  return next;
}

}  // namespace update::proxy::http
