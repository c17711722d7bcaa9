#include "ws_port.h"

#include <cctype>
#include <cstdio>
#include <memory>

#include "c_ptr.h"

namespace base {

namespace {

// A port file holds a few characters; only this much of it is read.
constexpr unsigned long kMaxPortFileSize = 64;
constexpr long kMaxPort = 65535;

// The leading number of text: white space, an optional sign, then the digits. *end receives the
// offset just past the digits. -1 without digits, for a value outside 1..65535, or for a number
// of so many digits that it cannot be a port (leading zeros aside).
int ParseLeadingPort(const char* text, unsigned long size, unsigned long* end) {
  unsigned long i = 0;
  while (i < size && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  bool negative = false;
  if (i < size && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  long value = 0;
  bool too_big = false;
  const unsigned long first_digit = i;
  while (i < size && std::isdigit(static_cast<unsigned char>(text[i]))) {
    // Keep consuming the digits of an overflowing number, so that its tail is not taken for
    // the text after it.
    if (!too_big) {
      value = value * 10 + (text[i] - '0');
      too_big = value > kMaxPort;
    }
    ++i;
  }
  *end = i;
  if (i == first_digit || too_big || negative || value < 1) return -1;
  return static_cast<int>(value);
}

}  // namespace

int ws_parse_port_text(const char* text, unsigned long size) {
  if (text == nullptr) return -1;
  unsigned long end = 0;
  return ParseLeadingPort(text, size, &end);
}

int ws_get_websocket_port() {
  FilePtr file(std::fopen(VLK_HTTP_SERVICE_PORT_FILE, "r"));
  if (!file) return -1;
  char text[kMaxPortFileSize];
  const size_t n = std::fread(text, 1, sizeof(text), file.get());
  if (n == 0) return -1;
  unsigned long end = 0;
  const int port = ParseLeadingPort(text, n, &end);
  // Digits that run to the end of what was read may go on in the file: no port can be told.
  if (n == sizeof(text) && end == n) return -1;
  return port;
}

}  // namespace base
