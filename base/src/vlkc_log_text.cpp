#include "vlkc_log_text.h"

#include <stdint.h>

namespace base {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendHex(std::string& out, unsigned char c) {
  out += "\\x";
  out += kHex[c >> 4];
  out += kHex[c & 0xf];
}

bool IsContinuation(unsigned char c) { return (c & 0xc0) == 0x80; }

// The length of the valid UTF-8 sequence of two to four bytes at text[0] (at most `len` bytes
// long), with its code point in `code`; 0 when there is none: a stray continuation byte, a lead
// byte that no valid sequence starts with, a sequence cut short, an overlong form, a surrogate
// or a code point past U+10FFFF. The second byte's range carries the last three rules.
size_t Utf8Sequence(const unsigned char* text, size_t len, uint32_t& code) {
  const unsigned char lead = text[0];
  size_t n;
  unsigned char low = 0x80;
  unsigned char high = 0xbf;
  if (lead >= 0xc2 && lead <= 0xdf) {
    n = 2;
    code = lead & 0x1f;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    n = 3;
    code = lead & 0x0f;
    if (lead == 0xe0) low = 0xa0;   // below: overlong
    if (lead == 0xed) high = 0x9f;  // above: surrogates
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    n = 4;
    code = lead & 0x07;
    if (lead == 0xf0) low = 0x90;   // below: overlong
    if (lead == 0xf4) high = 0x8f;  // above: past U+10FFFF
  } else {
    return 0;
  }
  if (len < n || text[1] < low || text[1] > high) return 0;
  for (size_t i = 1; i < n; ++i) {
    if (!IsContinuation(text[i])) return 0;
    code = code << 6 | (text[i] & 0x3f);
  }
  return n;
}

// Code points that a valid sequence may encode but a log line must not show as they are.
bool Allowed(uint32_t code) {
  if (code >= 0x80 && code <= 0x9f) return false;      // C1 controls
  if (code >= 0x202a && code <= 0x202e) return false;  // bidirectional embeddings, overrides
  if (code >= 0x2066 && code <= 0x2069) return false;  // bidirectional isolates
  if (code == 0x2028 || code == 0x2029) return false;  // line and paragraph separators
  return true;
}

}  // namespace

void AppendLogText(std::string& out, const char* text, size_t len) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text);
  size_t i = 0;
  while (i < len) {
    const unsigned char c = bytes[i];
    if (c < 0x80) {
      if (c == '\\') {
        out += "\\\\";
      } else if (c == '\n') {
        out += "\\n";
      } else if (c == '\r') {
        out += "\\r";
      } else if (c == '\t') {
        out += "\\t";
      } else if (c < 0x20 || c == 0x7f) {
        AppendHex(out, c);
      } else {
        out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    uint32_t code = 0;
    const size_t n = Utf8Sequence(bytes + i, len - i, code);
    if (n == 0) {
      // One byte at a time: what follows a broken sequence may start a good one.
      AppendHex(out, c);
      ++i;
    } else if (Allowed(code)) {
      out.append(text + i, n);
      i += n;
    } else {
      for (size_t k = 0; k < n; ++k) AppendHex(out, bytes[i + k]);
      i += n;
    }
  }
}

}  // namespace base
