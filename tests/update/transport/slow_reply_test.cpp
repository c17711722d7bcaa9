// Both transports reading from a peer that paces its reply: a link above the floor finishes
// however long it takes, a trickle below it is cut at the window's end, a stall is cut, the
// whole read ends at its bound, and each cut says why with its figures; a read that takes long
// says how far it got as it goes. The bounds are shrunk to seconds so that the cases stay short.
#include <asio/ssl.hpp>
#include <asio/write.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "error.h"
#include "support/string_sink.h"
#include "support/transport.h"
#include "transport/legacy_downloader.h"
#include "transport/read_limits.h"
#include "transport/tls_downloader.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using test_support::LogText;

constexpr std::size_t kKiB = 1024;

const std::string kPki = "/tmp/slow-reply-pki";

// From `at` after the request has arrived, and once the client has logged `after_lines`
// progress lines, the next `bytes` of the reply go out.
struct Send {
  milliseconds at;
  std::size_t bytes;
  std::size_t after_lines = 0;
};
using Plan = std::vector<Send>;

// `bytes` from `from` on, `per_second` bytes a second, in pieces of `piece`.
Plan Paced(milliseconds from, std::size_t bytes, std::size_t per_second, std::size_t piece) {
  Plan plan;
  for (std::size_t sent = 0; sent < bytes; sent += piece) {
    plan.push_back({from + milliseconds(sent * 1000 / per_second), std::min(piece, bytes - sent)});
  }
  return plan;
}

Plan Then(Plan first, const Plan& second) {
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

// A package of `size` bytes in all, its 64-byte header included.
std::string Package(std::size_t size) {
  return test_support::PackageHeader(1, static_cast<std::uint32_t>(size - 64)) +
         std::string(size - 64, 'p');
}

std::string HTTPHeader(const std::string& package) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(package.size()) + "\r\n\r\n";
}

// The messages of the lines logged at `level` from `source`.
std::vector<std::string> Lines(int level, const std::string& source) {
  std::vector<std::string> found;
  for (const auto& line : test_support::LoggedLines()) {
    if (line.level == level && line.source == source) found.push_back(line.message);
  }
  return found;
}

// Waits until the client has logged `count` progress lines, or a minute has gone (the test
// then fails on the lines it finds).
void AwaitProgressLines(std::size_t count) {
  const auto end = Clock::now() + std::chrono::minutes(1);
  while (Lines(6, "receive_progress").size() < count && Clock::now() < end) {
    std::this_thread::sleep_for(milliseconds(5));
  }
}

// Reads the request, sends the reply by `plan` (what the plan leaves out is never sent), then
// waits for the client's close. Over TLS the request is one 64-byte package header.
class PacedPeer {
 public:
  PacedPeer(bool tls, std::string reply, Plan plan)
      : peer_([this, tls](asio::ip::tcp::socket& s) { Serve(tls, s); }),
        reply_(std::move(reply)),
        plan_(std::move(plan)) {}
  std::string port() const { return peer_.port(); }

 private:
  template <typename Stream>
  void Play(Stream& stream) {
    const auto start = Clock::now();
    std::size_t at = 0;
    std::error_code ec;
    for (const Send& send : plan_) {
      std::this_thread::sleep_until(start + send.at);
      if (send.after_lines != 0) AwaitProgressLines(send.after_lines);
      asio::write(stream, asio::buffer(reply_.data() + at, send.bytes), ec);
      if (ec) return;
      at += send.bytes;
    }
    char c;
    while (!ec) stream.read_some(asio::buffer(&c, 1), ec);
  }

  void Serve(bool tls, asio::ip::tcp::socket& s) {
    s.set_option(asio::ip::tcp::no_delay(true));
    if (!tls) {
      test_support::ReadHTTPRequest(s);
      Play(s);
      return;
    }
    test_support::ServeTLS(s, kPki,
                             [this](asio::ssl::stream<asio::ip::tcp::socket&>& tls) { Play(tls); });
  }

  // Declared first, destroyed last: its thread ends before what the script uses goes.
  test_support::RawPeer peer_;
  std::string reply_;
  Plan plan_;
};

struct Read {
  std::error_code error;
  std::string out;
  double seconds = 0;  // of the read alone
};

// One exchange over the transport (TLS or plain HTTP) with these read bounds. The other steps
// get one second, far more than they need on loopback and far less than any read here takes.
Read Exchange(bool tls, const PacedPeer& peer, const update::ReadLimits& limits) {
  std::unique_ptr<update::Downloader> d;
  if (tls) {
    d = std::make_unique<update::TLSDownloader>(1);
  } else {
    d = std::make_unique<update::LegacyDownloader>(1);
  }
  d->SetReadLimits(limits);
  Read r;
  d->Connect("127.0.0.1", peer.port(), r.error);
  EXPECT_FALSE(r.error) << r.error.message() << "\n" << LogText();
  const std::string request = test_support::PackageHeader(0, 0);
  if (!r.error) d->Write(request.data(), request.size(), r.error);
  EXPECT_FALSE(r.error) << r.error.message();
  if (r.error) return r;
  const auto start = Clock::now();
  test_support::ReadWhole(*d, r.out, r.error);
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return r;
}

class SlowReply : public testing::TestWithParam<bool> {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(test_support::MakeTestPki(kPki)); }
  void SetUp() override { test_support::ClearLog(); }

  bool tls() const { return GetParam(); }
  // What goes before the package: the HTTP header over plain HTTP, nothing over TLS.
  std::string Framing(const std::string& package) const {
    return tls() ? std::string() : HTTPHeader(package);
  }
};

// Bounds of about a second: the header within 1 s, no pause of 1 s, 64 KiB in every second.
update::ReadLimits Short() {
  update::ReadLimits limits;
  limits.header = milliseconds(1000);
  limits.stall = milliseconds(1000);
  limits.window = milliseconds(1000);
  limits.floor = 64 * kKiB;
  limits.progress = std::chrono::seconds(60);
  return limits;
}

struct BoundCase {
  const char* name;
  std::size_t package;
  // The plan after the framing (sent at once), over the package's bytes.
  Plan plan;
  update::ReadLimits limits;
  std::error_code error;
  double from, below;  // the read's seconds
  std::string line;    // what the line of the "read_limits" source says (a regular expression)
};

TEST_P(SlowReply, EachBoundEndsTheReadAndSaysWhy) {
  update::ReadLimits long_window = Short();
  long_window.window = milliseconds(3000);
  update::ReadLimits whole = Short();
  whole.window = milliseconds(4000);
  const BoundCase cases[] = {
      // Twice the floor, over two windows: the old single step of a second would have cut it.
      {"above the floor finishes", 256 * kKiB, Paced(milliseconds(0), 256 * kKiB, 128 * kKiB, 8 * kKiB),
       Short(), {}, 1.5, 4.0, ""},
      {"below the floor is cut at the window's end", 256 * kKiB,
       Paced(milliseconds(0), 256 * kKiB, 32 * kKiB, 4 * kKiB), Short(),
       update::error::Code::response_too_slow, 0.95, 1.8,
       R"(The response arrived below the minimum rate of 64 KiB/s: \d+ KiB in the last 1\.0 s, )"
       R"(where 64 KiB must arrive; \d+ of 256 KiB in 1\.\d s \(0\.[23] Mbit/s\))"},
      {"a stall is cut", 256 * kKiB, {{milliseconds(0), 128 * kKiB}}, long_window,
       update::error::Code::response_stalled, 0.95, 1.8,
       R"(The response stopped arriving: 128 of 256 KiB in 0\.\d s \(.+ Mbit/s\), )"
       R"(then nothing for 1\.\d s)"},
      // 1 s for the header plus 64 KiB at 64 KiB/s: 2 s, where the first window would end
      // only after 4.
      {"the whole read ends at its bound", 64 * kKiB,
       Paced(milliseconds(0), 64 * kKiB, 16 * kKiB, 2 * kKiB), whole,
       update::error::Code::response_too_long, 1.95, 2.8,
       R"(The response took too long: \d+ of 64 KiB in 2\.\d s \(0\.1 Mbit/s\), )"
       R"(where 64 KiB must arrive within 2\.0 s)"},
      {"a header not in time", 256 * kKiB, {{milliseconds(0), 20}}, Short(),
       update::error::Code::reply_header_late, 0.95, 1.8, ""},
  };
  for (const BoundCase& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::ClearLog();
    const std::string package = Package(c.package);
    const std::string framing = Framing(package);
    PacedPeer peer(tls(), framing + package,
                   Then({{milliseconds(0), framing.size()}}, c.plan));
    const Read r = Exchange(tls(), peer, c.limits);
    EXPECT_EQ(r.error, c.error) << r.error.message() << "\n" << LogText();
    EXPECT_GE(r.seconds, c.from);
    EXPECT_LT(r.seconds, c.below);
    const std::vector<std::string> said = Lines(3, "read_limits");
    if (!c.error) {
      EXPECT_TRUE(r.out == package) << r.out.size() << " bytes";
      EXPECT_TRUE(said.empty()) << LogText();
      continue;
    }
    ASSERT_EQ(said.size(), 1u) << LogText();
    // The header's line counts every byte of the reply: the framing too.
    const std::string line =
        c.line.empty() ? "The reply's header did not arrive within 1\\.0 s: " +
                             std::to_string(framing.size() + 20) + " bytes of the reply in 1\\.\\d s"
                       : c.line;
    EXPECT_TRUE(std::regex_match(said[0], std::regex(line))) << said[0];
  }
}

TEST_P(SlowReply, ProgressWhileThePackageArrives) {
  // Lines every 2 s: on a loaded machine half of the package is in well before the first, and
  // the rest well before the third.
  update::ReadLimits limits;
  limits.progress = milliseconds(2000);
  const std::string package = Package(2048 * kKiB);
  const std::string framing = Framing(package);
  // Half of the package at once, the rest once the client has said so twice: lines at 2 and
  // 4 s, both with half, whenever the peer's thread gets to run.
  PacedPeer peer(tls(), framing + package,
                 {{milliseconds(0), framing.size() + 1024 * kKiB},
                  {milliseconds(0), 1024 * kKiB, 2}});
  const Read r = Exchange(tls(), peer, limits);
  ASSERT_FALSE(r.error) << r.error.message() << "\n" << LogText();
  EXPECT_TRUE(r.out == package) << r.out.size() << " bytes";
  const std::vector<std::string> lines = Lines(6, "receive_progress");
  ASSERT_EQ(lines.size(), 2u) << LogText();
  // 1 MiB in 2 s, then in 4 s.
  const double rates[] = {4.2, 2.1};
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[i], m,
                                 std::regex(R"(Received 1\.0 of 2\.0 MiB \(50%\) at (\d+\.\d) Mbit/s)")))
        << lines[i];
    const double rate = std::stod(m[1]);
    EXPECT_GT(rate, rates[i] * 0.5) << lines[i];  // a late line on a busy machine
    EXPECT_LE(rate, rates[i]) << lines[i];
  }

  // The same package at once: no line.
  test_support::ClearLog();
  PacedPeer quick(tls(), framing + package, {{milliseconds(0), framing.size() + package.size()}});
  const Read q = Exchange(tls(), quick, limits);
  ASSERT_FALSE(q.error) << q.error.message();
  EXPECT_TRUE(Lines(6, "receive_progress").empty()) << LogText();
}

INSTANTIATE_TEST_SUITE_P(Transports, SlowReply, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) {
                           return info.param ? "TLS" : "PlainHTTP";
                         });

}  // namespace
