// The plain-HTTP transport against each misbehaviour of the distribution-server peer: what the
// read reports, how much of the package it handed on, and that it ends when it should.
#include <asio/error.hpp>
#include <gtest/gtest.h>
#include <openssl/provider.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include "error.h"
#include "kzo/error.h"
#include "kzo/package.h"
#include "named_no_package.h"
#include "support/string_sink.h"
#include "support/transport.h"
#include "transport/legacy_downloader.h"

namespace {

using transport_test::NamedNoPackage;
using Clock = std::chrono::steady_clock;

// One object of known size, so that the package's length is known here: 64 bytes of package
// header, 128 of object header and the 100 bytes of plain data. The transport alone reads these
// bytes, judging nothing of their content, so the peer leaves the signature object out: its
// length would change with every signature and is no part of what these cases time.
constexpr char kObject[] =
    R"("params": null, "unsigned": true,
       "objects": [{"type": "VVDB", "data_size": 100, "flags": 0}])";
constexpr std::size_t kPackageSize = 64 + 128 + 100;

struct Exchange {
  std::error_code connect, write, read;
  std::string out;
  double seconds = 0;
};

Exchange RunWithFault(const std::string& config, std::int64_t limit) {
  test_support::DistServer::Options options;
  options.config_json = "{" + std::string(kObject) + ", " + config + "}";
  test_support::DistServer server(options);
  Exchange x;
  update::LegacyDownloader d(limit);
  d.SetReadLimits(test_support::ReadLimitsOf(std::chrono::seconds(limit)));
  d.Connect("127.0.0.1", server.port(), x.connect);
  if (x.connect) return x;
  const std::string request = test_support::PackageHeader(0, 0);
  d.Write(request.data(), request.size(), x.write);
  if (x.write) return x;
  const auto start = Clock::now();
  test_support::ReadWhole(d, x.out, x.read);
  x.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return x;
}

// Whether out is the whole package and nothing else, unpacked by the protocol layer.
void ExpectWholePackage(const std::string& out) {
  EXPECT_EQ(out.size(), kPackageSize);
  update::kzo::Package package;
  std::error_code ec;
  package.Unpack(out, ec);
  EXPECT_FALSE(ec) << ec.message();
  ASSERT_EQ(package.Objects().size(), 1u);
  EXPECT_EQ(package.Objects()[0]->Data().size(), 100u);
}

class PeerFaults : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(OSSL_PROVIDER_load(nullptr, "/opt/velkarin/legacy.so"));
    ASSERT_TRUE(OSSL_PROVIDER_load(nullptr, "default"));
  }
};

constexpr std::size_t kWhole = std::string::npos;
constexpr std::size_t kAny = std::string::npos - 1;

struct FaultCase {
  const char* config;
  std::int64_t limit;
  std::error_code error;
  std::size_t out_size;  // kWhole: the whole package, checked by unpacking it; kAny: unchecked
  double min_seconds, max_seconds;
  bool named = false;  // whether the reply is named as no package
};

TEST_F(PeerFaults, EachFaultEndsTheReadAsItShould) {
  const std::error_code too_big(EMSGSIZE, std::system_category());
  const std::error_code header_late = update::error::Code::reply_header_late;
  const std::error_code too_long = update::error::Code::response_too_long;
  const std::size_t whole = kWhole;
  const FaultCase cases[] = {
      // A reply that arrives in slow pieces, all within the read's bounds.
      {R"("fault": "trickle", "trickle_bytes": 16, "trickle_interval": 0.05)", 5, {}, whole, 0.5, 4.0},
      // Pieces too slow for the header to come within its limit, though never a stall.
      {R"("fault": "trickle", "trickle_bytes": 1, "trickle_interval": 0.1)", 1, header_late, kAny, 0.9, 3.0},
      // The header in time, the rest too slow for the whole read's bound (3 s plus 292 bytes
      // at 8 KiB/s), which ends it before any window would.
      {R"("fault": "trickle", "trickle_bytes": 1, "trickle_interval": 0.01)", 3, too_long, kAny, 2.9, 3.6},
      {R"("fault": "delay_body", "delay": 0.5)", 3, {}, whole, 0.4, 2.5},
      {R"("fault": "stall_after_http_header")", 1, header_late, kAny, 0.9, 3.0},
      {R"("fault": "stall_after_package_header")", 1, update::error::Code::response_stalled, 64, 0.9, 3.0},
      // The peer closes at once: the end of the stream, long before the limit.
      {R"("fault": "close_early")", 10, asio::error::eof, kPackageSize / 2, 0, 3.0},
      {R"("fault": "close_before_reply")", 10, asio::error::eof, 0, 0, 3.0},
      // What follows the package is not read.
      {R"("fault": "extra_bytes", "extra_bytes": 100)", 5, {}, whole, 0, 3.0},
      // Nothing reaches the sink before the package header checks; a header that fails its
      // check names the reply as no package.
      {R"("fault": "bad_package_checksum")", 5, update::kzo::error::Code::bad_package_header, 0, 0, 3.0, true},
      {R"("fault": "huge_total_length")", 5, too_big, 0, 0, 3.0},
      // A Content-Length that is not the package's length, either way: the package's own header
      // sizes the read.
      {R"("content_length": 100)", 5, {}, whole, 0, 3.0},
      {R"("content_length": 291)", 5, {}, whole, 0, 3.0},
      {R"("content_length": 292)", 5, {}, whole, 0, 3.0},
      {R"("content_length": 293)", 5, {}, whole, 0, 3.0},
      {R"("content_length": 100000)", 5, {}, whole, 0, 3.0},
      // A reply header that never ends is cut at its cap: no package, nothing handed on.
      {R"("fault": "endless_header")", 10, too_big, 0, 0, 8.0},
  };
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.config);
    test_support::ClearLog();
    const Exchange x = RunWithFault(c.config, c.limit);
    ASSERT_FALSE(x.connect) << x.connect.message();
    ASSERT_FALSE(x.write) << x.write.message();
    EXPECT_EQ(x.read, c.error) << x.read.message();
    if (c.out_size == kWhole) {
      ExpectWholePackage(x.out);
    } else if (c.out_size != kAny) {
      EXPECT_EQ(x.out.size(), c.out_size);
    }
    EXPECT_GE(x.seconds, c.min_seconds);
    EXPECT_LT(x.seconds, c.max_seconds);
    const std::vector<std::string> named = NamedNoPackage();
    if (c.named) {
      ASSERT_EQ(named.size(), 1u) << test_support::LogText();
      // What the line shows of the reply is the start of the package header it refused.
      EXPECT_EQ(named[0].rfind("The reply is not an update package; it begins \"", 0), 0u)
          << named[0];
    } else {
      EXPECT_TRUE(named.empty()) << test_support::LogText();
    }
  }
}

}  // namespace
