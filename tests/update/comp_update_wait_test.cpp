// The run's side of a server that asks to wait, on a clock of the test's own (no real sleep):
// short waits slept out within the run's four requests, longer ones kept as the server's "not
// before" time (a stored one at most a day ahead) and obeyed by the next run with one line, the
// back-off without Retry-After, a wait cut short by SIGTERM, and a server that answers again
// forgetting its waits. Real
// exchanges with the distribution-server peer; the configuration from a responder on the
// suite's socket, so in the sandbox.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "comp_update.h"
#include "config_responder.h"
#include "fleet/run_clock.h"
#include "fleet/status_record.h"
#include "support/exchange_test_support.h"

namespace {

using namespace test_support;
using update::schedule::Seconds;

constexpr Seconds kStart = 1797154212;  // 2026-12-13T09:30:12Z

// Time moves only when the run sleeps; every draw is half its bound.
class TestClock : public update::RunClock {
 public:
  Seconds Now() override { return now; }
  bool Sleep(Seconds seconds) override {
    sleeps.push_back(seconds);
    if (!wake) return false;
    now += seconds;
    return true;
  }
  std::uint64_t Draw(std::uint64_t bound) override { return bound / 2; }

  Seconds now = kStart;
  bool wake = true;
  std::vector<Seconds> sleeps;
};

// The requests the peer has recorded: each is recorded before it is answered, so all of a run's
// are there once the run has ended.
int Requests(const DistServer& dist) {
  int n = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dist.dir())) {
    const std::string name = entry.path().filename().string();
    n += name.rfind("request-", 0) == 0 && entry.path().extension() == ".json" ? 1 : 0;
  }
  return n;
}

DistServer::Options Peer(const std::string& config) {
  DistServer::Options o;
  o.config_json = config;
  return o;
}

int Lines(const std::string& prefix) {
  int n = 0;
  for (const auto& line : LoggedLines()) n += line.message.rfind(prefix, 0) == 0 ? 1 : 0;
  return n;
}

const update::status::Server* Find(const update::status::Record& r, const DistServer& dist) {
  for (const auto& s : r.servers) {
    if (s.server == "127.0.0.1:" + dist.port()) return &s;
  }
  return nullptr;
}

class RunWait : public test_support::ExchangeTest {
 protected:
  void SetUp() override { ClearLog(); }

  // One run (the metadata exchange) against the two peers, with `record` from the runs before.
  update::status::Record Run(const DistServer& first, const DistServer& second,
                             update::status::Record record, std::string* outcome = nullptr) {
    ConfigResponder responder({{kSystemCode, {PlainPeers(first.port(), second.port())}}});
    update::ComponentUpdate run;
    run.SetClock(clock);
    run.SetRecord(std::move(record));
    run.Start();
    if (outcome != nullptr) *outcome = run.Outcome();
    return run.Record();
  }

  TestClock clock;
};

TEST_F(RunWait, ShortWaitsAreSleptOutKeepingTheNextServersTurn) {
  DistServer busy(Peer(R"({"ask_to_wait": {"status": 429, "retry_after": "2"}})"));
  DistServer good(Peer(R"({"objects": []})"));
  std::string outcome;
  const auto record = Run(busy, good, {}, &outcome);
  // Four requests in all, the last of them kept for the second server.
  EXPECT_EQ(Requests(busy), 3) << LogText();
  EXPECT_EQ(Requests(good), 1);
  // Each sleep: the 2 s asked for and half the 30 s of jitter.
  EXPECT_EQ(clock.sleeps, (std::vector<Seconds>{17, 17}));
  EXPECT_EQ(Lines("Server 127.0.0.1:" + busy.port() + " asks to wait until "), 3) << LogText();
  EXPECT_EQ(Lines("Trying server 127.0.0.1:" + busy.port() + " again in 17 s"), 2);
  EXPECT_EQ(outcome, update::status::kUpToDate);
  const auto* state = Find(record, busy);
  ASSERT_NE(state, nullptr);
  EXPECT_EQ(state->failures, 3u);
  EXPECT_EQ(state->not_before, kStart + 2 * 17 + 2);
  EXPECT_EQ(record.server, "127.0.0.1:" + good.port());
  EXPECT_EQ(record.transport, "http");
  EXPECT_EQ(record.proxy, "none");
  EXPECT_GT(record.bytes_received, 64u);
}

TEST_F(RunWait, FourRequestsInAllWhenEveryServerAsksToWait) {
  DistServer first(Peer(R"({"ask_to_wait": {"status": 429, "retry_after": "2"}})"));
  DistServer second(Peer(R"({"ask_to_wait": {"status": 429, "retry_after": "3"}})"));
  std::string outcome;
  const auto record = Run(first, second, {}, &outcome);
  EXPECT_EQ(Requests(first) + Requests(second), 4) << LogText();
  EXPECT_EQ(Requests(second), 1);
  EXPECT_EQ(clock.sleeps, (std::vector<Seconds>{17, 17}));
  EXPECT_EQ(outcome, update::status::kAskedToWait);
  ASSERT_NE(Find(record, second), nullptr);
  EXPECT_EQ(Find(record, second)->not_before, kStart + 2 * 17 + 3);
}

TEST_F(RunWait, StoredWaitsBeyondADayAreCutToADay) {
  // Waits stored while the clock was 3 and 10 years ahead.
  DistServer first(Peer(R"({"objects": []})"));
  DistServer second(Peer(R"({"objects": []})"));
  update::status::Record record;
  record.servers = {{"127.0.0.1:" + first.port(), kStart + 3 * 365 * 86400, 1},
                    {"127.0.0.1:" + second.port(), kStart + 10 * 365 * 86400, 1}};
  std::string outcome;
  record = Run(first, second, record, &outcome);
  EXPECT_TRUE(Logged(4, "status_record",
                     "Stored wait of server 127.0.0.1:" + first.port() +
                         " until 2029-12-12T09:30:12Z is beyond 24 h from now: cut to "
                         "2026-12-14T09:30:12Z"))
      << LogText();
  EXPECT_EQ(Lines("Stored wait of server "), 2);
  EXPECT_EQ(Lines("Skipping server "), 2);
  EXPECT_EQ(outcome, update::status::kAskedToWait);
  EXPECT_EQ(Find(record, first)->not_before, kStart + 86400);
  EXPECT_EQ(Find(record, second)->not_before, kStart + 86400);

  // A day on, the first server is tried again.
  ClearLog();
  clock.now = kStart + 86400;
  record = Run(first, second, record, &outcome);
  EXPECT_EQ(Requests(first), 1) << LogText();
  EXPECT_EQ(Lines("Stored wait of server "), 0);
  EXPECT_EQ(outcome, update::status::kUpToDate);
}

TEST_F(RunWait, LongWaitsAreKeptAndTheNextRunSkipsTheServers) {
  // A day asked for over plain HTTP is believed as an hour; without Retry-After the back-off
  // draws (60 s + half of its span) and doubles its span with each request in a row.
  DistServer day(Peer(R"({"ask_to_wait": {"status": 503, "retry_after": "86400"}})"));
  DistServer bare(Peer(R"({"ask_to_wait": {"status": 503}})"));
  std::string outcome;
  auto record = Run(day, bare, {}, &outcome);
  EXPECT_EQ(Requests(day), 1);
  EXPECT_EQ(Requests(bare), 3) << LogText();
  // Back-off 90 s (span 60), then 150 s (span 180), each with 15 s of jitter; the third
  // request is the run's fourth try: 270 s (span 420) kept.
  EXPECT_EQ(clock.sleeps, (std::vector<Seconds>{105, 165}));
  EXPECT_EQ(outcome, update::status::kAskedToWait) << LogText();
  ASSERT_NE(Find(record, day), nullptr);
  EXPECT_EQ(Find(record, day)->not_before, kStart + 3600);
  ASSERT_NE(Find(record, bare), nullptr);
  EXPECT_EQ(Find(record, bare)->not_before, kStart + 105 + 165 + 270);
  EXPECT_EQ(Find(record, bare)->failures, 3u);

  // The next run, five minutes on: both servers are left alone, one line each.
  ClearLog();
  clock.now = kStart + 300;
  clock.sleeps.clear();
  record = Run(day, bare, record, &outcome);
  EXPECT_EQ(Requests(day), 1);
  EXPECT_EQ(Requests(bare), 3);
  EXPECT_TRUE(clock.sleeps.empty());
  EXPECT_TRUE(Logged(kInfo, "comp_update",
                     "Skipping server 127.0.0.1:" + day.port() +
                         " until 2026-12-13T10:30:12Z, as it asked"))
      << LogText();
  EXPECT_EQ(Lines("Skipping server "), 2);
  EXPECT_EQ(Lines("Failed to download components"), 0);
  EXPECT_EQ(outcome, update::status::kAskedToWait);

  // Once the hour is over, the server that asked for it is tried again, and what it says now
  // counts: it answers, and its waits are forgotten.
  ClearLog();
  clock.now = kStart + 3600;
  day.SetConfig(R"({"objects": []})");
  record = Run(day, bare, record, &outcome);
  EXPECT_EQ(Requests(day), 2);
  EXPECT_EQ(outcome, update::status::kUpToDate);
  ASSERT_NE(Find(record, day), nullptr);
  EXPECT_EQ(Find(record, day)->not_before, 0);
  EXPECT_EQ(Find(record, day)->failures, 0u);
}

TEST_F(RunWait, SigtermEndsTheWaitAndTheRun) {
  DistServer busy(Peer(R"({"ask_to_wait": {"status": 429, "retry_after": "5"}})"));
  DistServer good(Peer(R"({"objects": []})"));
  clock.wake = false;  // the first sleep is cut short
  std::string outcome;
  const auto record = Run(busy, good, {}, &outcome);
  EXPECT_EQ(Requests(busy), 1);
  EXPECT_EQ(Requests(good), 0) << LogText();
  EXPECT_EQ(clock.sleeps.size(), 1u);
  EXPECT_TRUE(Logged(kInfo, "comp_update",
                     "Wait for server 127.0.0.1:" + busy.port() + " cut short by SIGTERM"))
      << LogText();
  EXPECT_EQ(outcome, update::status::kInterrupted);
  ASSERT_NE(Find(record, busy), nullptr);
  EXPECT_EQ(Find(record, busy)->not_before, kStart + 5);
}

}  // namespace
