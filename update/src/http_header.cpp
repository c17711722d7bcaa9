#include "http_header.h"

#include "string_util.h"

namespace update::http_header {

namespace {

using base::EqualNoCase;
using base::Trimmed;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// A character of a token, as a field name is made of (RFC 9110, 5.6.2).
bool IsTokenChar(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool IsToken(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text) {
    if (!IsTokenChar(c)) return false;
  }
  return true;
}

// Takes the first line off `rest` into `line`, without its line end (LF, or CR LF); false when
// `rest` holds no more. A line the end of `rest` cuts has no line end.
bool TakeLine(std::string_view& rest, std::string_view& line) {
  if (rest.empty()) return false;
  const std::size_t lf = rest.find('\n');
  if (lf == std::string_view::npos) {
    line = rest;
    rest = {};
    return true;
  }
  line = rest.substr(0, lf > 0 && rest[lf - 1] == '\r' ? lf - 1 : lf);
  rest.remove_prefix(lf + 1);
  return true;
}

// `raw` as it is read: every CR left in it is a bare one, and reads as a space.
Secret AsRead(std::string_view raw) {
  Secret line(raw);
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line.data()[i] == '\r') line.data()[i] = ' ';
  }
  return line;
}

}  // namespace

std::size_t End(std::string_view text, std::size_t from) {
  // An empty line starts where a line starts: at the beginning, or after a LF. The one that
  // ends the header may have begun in the byte before `from`, its CR waiting for its LF.
  for (std::size_t at = from > 0 ? from - 1 : 0; at < text.size(); ++at) {
    if (at > 0 && text[at - 1] != '\n') continue;
    if (text[at] == '\n') return at + 1;
    if (text[at] == '\r' && at + 1 < text.size() && text[at + 1] == '\n') return at + 2;
  }
  return std::string_view::npos;
}

std::string_view Cut(std::string_view reply) {
  const std::size_t end = End(reply);
  return end == std::string_view::npos ? reply : reply.substr(0, end);
}

int StatusCode(std::string_view line) {
  // tinyproxy and Apache answer with HTTP/1.0 and most others with HTTP/1.1; a reason phrase is
  // not required, nor the space before an empty one.
  constexpr std::string_view kVersion = "HTTP/1.";
  constexpr std::size_t kCode = 9;  // "HTTP/1.x "
  if (line.size() < kCode + 3 || line.substr(0, kVersion.size()) != kVersion) return -1;
  const char minor = line[kVersion.size()];
  if ((minor != '0' && minor != '1') || line[kCode - 1] != ' ') return -1;
  int status = 0;
  for (std::size_t i = kCode; i < kCode + 3; ++i) {
    if (!IsDigit(line[i])) return -1;
    status = status * 10 + (line[i] - '0');
  }
  if (line.size() > kCode + 3 && line[kCode + 3] != ' ') return -1;
  return status;
}

Header::Header(std::string_view reply) {
  std::string_view rest = Cut(reply);
  text_.Reserve(rest.size());
  std::string_view raw;
  if (!TakeLine(rest, raw)) return;
  const Secret status = AsRead(raw);
  status_ = {0, status.size()};
  text_.Append(status.view());
  // Whether a line that starts with white space goes on the last field's value.
  bool continues = false;
  while (TakeLine(rest, raw) && !raw.empty()) {
    const Secret read = AsRead(raw);
    const std::string_view line = read.view();
    if (IsBlank(line.front())) {
      const std::string_view more = Trimmed(line);
      if (!continues || more.empty()) continue;
      // The last field's value is the end of the text.
      Span& value = fields_.back().value;
      if (value.size > 0) {
        text_.Append(" ");
        ++value.size;
      }
      text_.Append(more);
      value.size += more.size();
      continue;
    }
    const std::size_t colon = line.find(':');
    continues = colon != std::string_view::npos && IsToken(line.substr(0, colon));
    if (!continues) continue;
    const std::string_view value = Trimmed(line.substr(colon + 1));
    FieldSpan field;
    field.name = {text_.size(), colon};
    text_.Append(line.substr(0, colon));
    field.value = {text_.size(), value.size()};
    text_.Append(value);
    fields_.push_back(field);
  }
}

std::string_view Header::View(Span span) const { return text_.view().substr(span.at, span.size); }

std::string_view Header::StatusLine() const& { return View(status_); }

int Header::Status() const { return StatusCode(StatusLine()); }

bool Header::OneZero() const { return Status() >= 0 && StatusLine()[7] == '0'; }

std::vector<Header::Field> Header::Fields() const& {
  std::vector<Field> fields;
  fields.reserve(fields_.size());
  for (const FieldSpan& field : fields_) fields.push_back({View(field.name), View(field.value)});
  return fields;
}

std::optional<std::string_view> Header::First(std::string_view name) const& {
  for (const FieldSpan& field : fields_) {
    if (EqualNoCase(View(field.name), name)) return View(field.value);
  }
  return std::nullopt;
}

std::vector<std::string_view> Header::All(std::string_view name) const& {
  std::vector<std::string_view> values;
  for (const FieldSpan& field : fields_) {
    if (EqualNoCase(View(field.name), name)) values.push_back(View(field.value));
  }
  return values;
}

}  // namespace update::http_header
