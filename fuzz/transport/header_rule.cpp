/*
 * Implements the header rule stated in header_rule.h. End finds where the header stops. Lines cuts
 * the text there and splits it. Status reads the first of those lines, and Fields reads the ones
 * after it. Letter case is folded for ASCII only, whatever the locale.
 */
#include "header_rule.h"

namespace fuzz::header_rule {

namespace {

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool Blank(char c) { return c == ' ' || c == '\t'; }

std::string WithoutBlanks(const std::string& text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && Blank(text[begin])) ++begin;
  while (end > begin && Blank(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

// RFC 9110, 5.6.2.
bool TokenChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

}  // namespace

// Checks only line starts: "A\n\nB" returns 3, just past the second LF, and text with no empty
// line at a line start gives npos.
std::size_t End(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    if (text[start] == '\n') return start + 1;
    if (text.compare(start, 2, "\r\n") == 0) return start + 2;
    const std::size_t lf = text.find('\n', start);
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  return std::string_view::npos;
}

std::vector<std::string> Lines(std::string_view text) {
  const std::size_t end = End(text);
  if (end != std::string_view::npos) text = text.substr(0, end);
  std::vector<std::string> lines;
  while (!text.empty()) {
    std::size_t lf = text.find('\n');
    std::string line(text.substr(0, lf));
    text.remove_prefix(lf == std::string_view::npos ? text.size() : lf + 1);
    // A CR is dropped only before a LF, so a last unterminated "Host\r" becomes "Host " rather
    // than "Host".
    if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.pop_back();
    // Stops at the empty line, so no empty line is ever stored. That is why Fields can call
    // front() on each line.
    if (line.empty()) break;
    for (char& c : line) {
      if (c == '\r') c = ' ';
    }
    lines.push_back(line);
  }
  return lines;
}

int Status(std::string_view text) {
  const std::vector<std::string> lines = Lines(text);
  if (lines.empty()) return -1;
  const std::string& line = lines.front();
  if (line.compare(0, 9, "HTTP/1.0 ") != 0 && line.compare(0, 9, "HTTP/1.1 ") != 0) return -1;
  // Character 12 must be a space or the line's end: "HTTP/1.1 200 OK" gives 200, while "HTTP/1.1
  // 2000" gives -1.
  if (line.size() < 12 || (line.size() > 12 && line[12] != ' ')) return -1;
  int code = 0;
  for (std::size_t i = 9; i < 12; ++i) {
    if (line[i] < '0' || line[i] > '9') return -1;
    code = code * 10 + (line[i] - '0');
  }
  return code;
}

std::vector<Field> Fields(std::string_view text) {
  const std::vector<std::string> lines = Lines(text);
  std::vector<Field> fields;
  bool continues = false;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    if (Blank(line.front())) {
      const std::string more = WithoutBlanks(line);
      // A blank line is dropped after a non-field line or when it trims to nothing. With "A: x"
      // then " y", the value becomes "x y".
      if (!continues || more.empty()) continue;
      std::string& value = fields.back().value;
      value += value.empty() ? more : " " + more;
      continue;
    }
    const std::size_t colon = line.find(':');
    // The field name must be non-empty and made only of token characters, so ": v" and "a b: v"
    // are not fields.
    continues = colon != std::string::npos && colon > 0;
    for (std::size_t at = 0; continues && at < colon; ++at) continues = TokenChar(line[at]);
    if (continues) fields.push_back({line.substr(0, colon), WithoutBlanks(line.substr(colon + 1))});
  }
  return fields;
}

bool SameNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

}  // namespace fuzz::header_rule
