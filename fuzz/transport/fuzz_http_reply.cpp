// The plain-HTTP transport's read against a server whose reply (header, then package) is the
// fuzzer's bytes. A read that succeeds holds exactly one package: its checked header and the
// length that header announces, never more than the bound, taken from the bytes that follow the
// header's end as the header rule finds it (header_rule.h, apart from the program's reader; the
// Content-Length only tells an empty reply from one with a body).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <system_error>

#include "header_rule.h"
#include "kzo/package_format.h"
#include "peer.h"
#include "support/string_sink.h"
#include "transport/downloader.h"
#include "transport/http_reply.h"
#include "transport/legacy_downloader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::string out;
  std::error_code ec;
  const std::size_t end = fuzz::header_rule::End(text);
  {
    fuzz::Peer peer(data, size);
    update::LegacyDownloader transport(10);
    transport.Connect("127.0.0.1", peer.port(), ec);
    if (ec) std::abort();
    test_support::ReadWhole(transport, out, ec);
    if (update::http_reply::ContentLength(text) < 0) std::abort();
  }
  if (ec) return 0;
  if (end == std::string::npos || text.compare(end, out.size(), out) != 0) {
    std::abort();
  }
  if (out.size() < update::kzo::PackageFormat::kHeaderSize) std::abort();
  std::error_code header_ec;
  const std::uint32_t length = update::PackageBodyLength(out, header_ec);
  if (header_ec || length > update::kMaxPackageLength ||
      out.size() != update::kzo::PackageFormat::kHeaderSize + length) {
    std::abort();
  }
  return 0;
}
