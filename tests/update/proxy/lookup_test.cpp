// A name looked up within a deadline: the resolver's answer when it comes in time; given up at the
// deadline when no name server answers, with the line that names whose lookup it was, logged as
// the caller's; an address only converted.
#include "proxy/lookup.h"

#include <gtest/gtest.h>

#include <asio/error.hpp>

#include <chrono>
#include <string>
#include <system_error>

#include "slow_dns.h"
#include "support/captured_log.h"
#include "v6_network.h"

namespace {

using Clock = std::chrono::steady_clock;
using update::proxy::LookUp;

constexpr auto kName = asio::ip::resolver_base::flags();
const auto kAddress =
    asio::ip::resolver_base::numeric_host | asio::ip::resolver_base::numeric_service;

// Name servers that never answer, each held for 30 s by the resolver: the lookup ends at its
// deadline (or at once, when that has passed), whatever the resolver would wait.
TEST(LookUp, NoAnswerIsGivenUpAtTheDeadline) {
  ASSERT_TRUE(test::PrivateNetwork()) << "this test changes the resolver: run it in tests/sandbox";
  const test::SilentNameServers silent(3, "timeout:30 attempts:1");
  ASSERT_TRUE(silent.Ready());
  struct Case {
    const char* role;
    std::chrono::milliseconds left;
  };
  const Case cases[] = {{"proxy", std::chrono::milliseconds(1500)},
                        {"target", std::chrono::milliseconds(1500)},
                        {"proxy", std::chrono::milliseconds(-1)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.role) + ", " + std::to_string(c.left.count()) + " ms left");
    test_support::ClearLog();
    std::error_code ec;
    const auto start = Clock::now();
    const update::proxy::Addresses found =
        LookUp(c.role, "silent.unanswered.test", "3128", kName, start + c.left, ec);
    const auto took = Clock::now() - start;
    EXPECT_EQ(ec, asio::error::timed_out) << ec.message();
    EXPECT_TRUE(found.empty());
    const auto lines = test_support::LoggedLines();
    ASSERT_EQ(lines.size(), 1u) << test_support::LogText();
    EXPECT_EQ(lines[0].message, test::NoAnswer(c.role, "silent.unanswered.test"));
    // The caller's line: the file that asked.
    EXPECT_EQ(lines[0].source, "lookup_test");
    EXPECT_GE(took, c.left);
    // The resolver alone would take 90 s.
    EXPECT_LT(took, std::chrono::seconds(20));
  }
}

// What the resolver answers in time is the lookup's outcome; an address is converted even once
// the deadline has passed, since it waits for nothing.
TEST(LookUp, AnswersInTime) {
  struct Case {
    const char* host;
    asio::ip::resolver_base::flags flags;
    Clock::duration left;
    const char* address;  // the first address found; empty: a failure
  };
  const Case cases[] = {
      {"localhost", kName, std::chrono::seconds(20), "127.0.0.1"},
      {"127.0.0.1", kName, std::chrono::seconds(20), "127.0.0.1"},
      {"127.0.0.1", kAddress, -std::chrono::seconds(1), "127.0.0.1"},
      {"no.such.name.", kAddress, std::chrono::seconds(20), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    test_support::ClearLog();
    std::error_code ec;
    const update::proxy::Addresses found =
        LookUp("proxy", c.host, "3128", c.flags, Clock::now() + c.left, ec);
    if (*c.address == '\0') {
      EXPECT_TRUE(ec);
      EXPECT_TRUE(found.empty());
      EXPECT_TRUE(
          test_support::Logged(3, "lookup_test", "Failed to resolve proxy host: " + ec.message()))
          << test_support::LogText();
      continue;
    }
    ASSERT_FALSE(ec) << ec.message();
    bool seen = false;
    for (const auto& entry : found) {
      EXPECT_EQ(entry.endpoint().port(), 3128);
      seen = seen || entry.endpoint().address().to_string() == c.address;
    }
    EXPECT_TRUE(seen);
    EXPECT_TRUE(test_support::LoggedLines().empty()) << test_support::LogText();
  }
}

}  // namespace
