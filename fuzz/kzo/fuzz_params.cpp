// Parameter parsing on arbitrary text. Whatever parses must read back from its own text form,
// unless a key or value holds the closing empty line or a value ends with CR LF (which, written
// last, would run into the closing line): the text form cannot carry those.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "kzo/error.h"
#include "kzo/params.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::error_code ec;

  // A text past the bound is refused whole, whatever it holds.
  const bool long_text = size > update::kzo::Params::kMaxTextSize;
  const auto refused = [&] { return long_text && ec == std::errc::message_size; };

  update::kzo::Params framed;
  framed.Parse(text, ec);
  if (ec && ec.category() != update::kzo::error::protocol_category() && !refused()) std::abort();
  if (framed.Values().size() > update::kzo::Params::kMaxPairs) std::abort();

  update::kzo::Params plain;
  plain.ParsePlain(text, ec);
  if (ec) {
    if (ec != update::kzo::error::Code::invalid_params && !refused()) std::abort();
    return 0;
  }
  if (long_text || plain.Values().size() > update::kzo::Params::kMaxPairs) std::abort();
  for (const auto& [key, value] : plain.Values()) {
    if (key.find('=') != std::string::npos || key.find('|') != std::string::npos ||
        value.find('|') != std::string::npos) {
      std::abort();
    }
    const bool crlf_end = value.size() >= 2 && value.compare(value.size() - 2, 2, "\r\n") == 0;
    if (key.find("\r\n\r\n") != std::string::npos ||
        value.find("\r\n\r\n") != std::string::npos || crlf_end) {
      return 0;
    }
    if (plain.Value(key) != value) std::abort();
  }
  update::kzo::Params back;
  back.Parse(plain.Text(), ec);
  if (ec || back.Values() != plain.Values()) std::abort();
  return 0;
}
