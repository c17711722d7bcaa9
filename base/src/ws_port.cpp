#include "ws_port.h"

#include <cctype>
#include <cstdio>
#include <memory>

namespace base {

namespace {

// A port file holds a few characters; anything longer is not a port file.
constexpr unsigned long kMaxPortFileSize = 64;
constexpr long kMaxPort = 65535;

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

}  // namespace

int ws_parse_port_text(const char* text, unsigned long size) {
  unsigned long i = 0;
  while (i < size && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  if (i < size && text[i] == '+') ++i;
  long value = 0;
  unsigned long digits = 0;
  while (i < size && std::isdigit(static_cast<unsigned char>(text[i]))) {
    value = value * 10 + (text[i] - '0');
    if (value > kMaxPort) return -1;
    ++i;
    ++digits;
  }
  while (i < size && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  if (digits == 0 || i != size || value < 1) return -1;
  return static_cast<int>(value);
}

int ws_get_websocket_port() {
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(VLK_HTTP_SERVICE_PORT_FILE, "r"));
  if (!file) return -1;
  char text[kMaxPortFileSize + 1];
  size_t n = std::fread(text, 1, sizeof(text), file.get());
  if (n == 0 || n > kMaxPortFileSize) return -1;
  return ws_parse_port_text(text, n);
}

}  // namespace base
