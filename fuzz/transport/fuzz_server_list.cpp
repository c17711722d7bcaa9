// The server list's text as the distribution server sends it, read back from its file: every
// entry has an address without a port separator (an IPv6 address, which came in brackets,
// holds colons but no closing bracket) and a port, and the nearest zones come first.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "component/qobi.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string path = "/tmp/fuzz-server-list-" + std::to_string(getpid());
  {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    if (!file.flush()) std::abort();
  }
  std::error_code ec;
  const std::vector<update::component::QOBI::Entry> entries =
      update::component::QOBI::GetEntries(ec, path);
  if (ec) std::abort();
  std::size_t lines = 1;
  for (std::size_t i = 0; i < size; ++i) lines += data[i] == '\n';
  if (entries.size() > lines || entries.size() > update::component::QOBI::kMaxLines) std::abort();
  for (const auto& entry : entries) {
    const bool colon = entry.address.find(':') != std::string::npos;
    if ((colon && entry.address.find(']') != std::string::npos) ||
        entry.address.find('\n') != std::string::npos) {
      std::abort();
    }
  }
  return 0;
}
