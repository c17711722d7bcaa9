// The timed step every transport runs its network operations in: a step that ends in time
// keeps its socket, one that does not is ended at the limit with the aborted-operation error,
// and the failures of the step's own machinery (a close that fails, a handler that throws)
// become the step's error instead of leaving the program.
#include "task.h"

#include <asio/error.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <limits>
#include <new>
#include <stdexcept>
#include <system_error>

#include "error.h"
#include "support/transport.h"
#include "transport/legacy_downloader.h"
#include "transport/tls_downloader.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Two ends of one loopback connection on one I/O context.
struct Connection {
  asio::io_context io;
  asio::ip::tcp::socket client{io};
  asio::ip::tcp::socket server{io};

  Connection() {
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    client.connect(acceptor.local_endpoint());
    acceptor.accept(server);
  }
};

TEST(TimedStep, StepInTimeKeepsTheSocket) {
  Connection c;
  const std::string data = "request";
  std::error_code ec = asio::error::would_block;  // the handler must overwrite it
  asio::async_write(c.client, asio::buffer(data),
                    [&ec](const std::error_code& result, std::size_t) { ec = result; });
  update::task::RunFor(c.io, std::chrono::seconds(10), update::task::CloseSocket(c.client), ec);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_TRUE(c.client.is_open());

  // The next step runs on the same context and socket.
  std::string back(data.size(), '\0');
  asio::write(c.server, asio::buffer(data));
  ec = asio::error::would_block;
  asio::async_read(c.client, asio::buffer(back),
                   [&ec](const std::error_code& result, std::size_t) { ec = result; });
  update::task::RunFor(c.io, std::chrono::seconds(10), update::task::CloseSocket(c.client), ec);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(back, data);
  EXPECT_TRUE(c.client.is_open());
}

TEST(TimedStep, PeerThatNeverAnswersIsAbortedAtTheLimit) {
  Connection c;
  char byte = 0;
  std::error_code ec;
  bool ran = false;
  asio::async_read(c.client, asio::buffer(&byte, 1),
                   [&](const std::error_code& result, std::size_t) {
                     ran = true;
                     ec = result;
                   });
  const auto start = Clock::now();
  update::task::RunFor(c.io, milliseconds(300), update::task::CloseSocket(c.client), ec);
  EXPECT_GE(Clock::now() - start, milliseconds(300));
  EXPECT_TRUE(ran);
  EXPECT_EQ(ec, asio::error::operation_aborted) << ec.message();
  EXPECT_EQ(ec.value(), ECANCELED);
  EXPECT_FALSE(c.client.is_open());
}

// The limit ends the wait, not the step's result: a handler that completes after the clean-up
// has run stores its own outcome, and a success is not turned into a time-out.
TEST(TimedStep, HandlerCompletingJustAfterTheLimitIsNoTimeOut) {
  Connection c;
  asio::steady_timer late(c.io);
  late.expires_after(milliseconds(250));
  std::error_code ec = asio::error::would_block;
  late.async_wait([&ec](const std::error_code& result) { ec = result; });
  bool cleaned = false;
  update::task::RunFor(
      c.io, milliseconds(200),
      [&](std::error_code& close_ec) {
        cleaned = true;
        update::task::CloseSocket(c.client)(close_ec);
      },
      ec);
  EXPECT_TRUE(cleaned);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_FALSE(c.client.is_open());
}

// A close that fails at the limit (here the descriptor was already gone) is the step's error;
// nothing is thrown, the pending operation's handler still runs, and the step logs nothing of
// its own (its owner logs the error).
TEST(TimedStep, FailingCloseBecomesTheStepError) {
  test_support::ClearLog();
  Connection c;
  char byte = 0;
  std::error_code read_ec;
  bool ran = false;
  std::error_code ec;
  asio::async_read(c.client, asio::buffer(&byte, 1),
                   [&](const std::error_code& result, std::size_t) {
                     ran = true;
                     read_ec = result;
                     ec = result;
                   });
  ASSERT_EQ(::close(c.client.native_handle()), 0);
  update::task::RunFor(c.io, milliseconds(100), update::task::CloseSocket(c.client), ec);
  EXPECT_EQ(ec, asio::error::bad_descriptor) << ec.message();
  EXPECT_TRUE(ran);
  EXPECT_EQ(read_ec, asio::error::operation_aborted) << read_ec.message();
  EXPECT_TRUE(test_support::LoggedLines().empty()) << test_support::LogText();
}

TEST(TimedStep, CleanUpErrorReplacesTheAbortedOperation) {
  Connection c;
  char byte = 0;
  std::error_code ec;
  asio::async_read(c.client, asio::buffer(&byte, 1),
                   [&ec](const std::error_code& result, std::size_t) { ec = result; });
  update::task::RunFor(
      c.io, milliseconds(100),
      [&](std::error_code& close_ec) {
        c.client.close();
        close_ec = std::make_error_code(std::errc::io_error);
      },
      ec);
  EXPECT_EQ(ec, std::errc::io_error) << ec.message();
}

// A handler that throws ends neither the step nor the program: the exception becomes the
// step's error and the other handlers still run.
TEST(TimedStep, ThrowingHandlerBecomesTheStepError) {
  struct Case {
    const char* name;
    void (*raise)();
    std::error_code expected;
  };
  const Case cases[] = {
      {"system error", [] { throw std::system_error(std::make_error_code(std::errc::no_space_on_device)); },
       std::make_error_code(std::errc::no_space_on_device)},
      {"out of memory", [] { throw std::bad_alloc(); },
       std::make_error_code(std::errc::not_enough_memory)},
      {"anything else", [] { throw std::runtime_error("x"); },
       update::error::Code::internal_error},
  };
  for (const Case& test_case : cases) {
    SCOPED_TRACE(test_case.name);
    for (const bool at_limit : {false, true}) {
      SCOPED_TRACE(at_limit ? "after the limit" : "before the limit");
      Connection c;
      std::error_code ec;
      bool later_ran = false;
      char byte = 0;
      if (at_limit) {
        // The throw comes from the handler the clean-up's close completes.
        asio::async_read(c.client, asio::buffer(&byte, 1),
                         [&](const std::error_code&, std::size_t) { test_case.raise(); });
      } else {
        asio::post(c.io, test_case.raise);
      }
      asio::post(c.io, [&] { later_ran = true; });
      update::task::RunFor(c.io, milliseconds(100), update::task::CloseSocket(c.client), ec);
      EXPECT_EQ(ec, test_case.expected) << ec.message();
      EXPECT_TRUE(later_ran);
    }
  }
}

// However many handlers throw, the step ends only when none is left: a handler still queued
// would run in a later step, with references into a caller that has returned.
TEST(TimedStep, EveryHandlerRunsHoweverManyThrow) {
  constexpr int kThrowing = 200;
  Connection c;
  std::error_code ec;
  int thrown = 0;
  bool read_ended = false;
  bool later_ran = false;
  char byte = 0;
  asio::async_read(c.client, asio::buffer(&byte, 1),
                   [&](const std::error_code&, std::size_t) { read_ended = true; });
  for (int i = 0; i < kThrowing; ++i) {
    asio::post(c.io, [&thrown] {
      ++thrown;
      throw std::system_error(std::make_error_code(std::errc::no_space_on_device));
    });
  }
  asio::post(c.io, [&] { later_ran = true; });
  update::task::RunFor(c.io, milliseconds(100), update::task::CloseSocket(c.client), ec);
  EXPECT_EQ(thrown, kThrowing);
  EXPECT_TRUE(later_ran);
  EXPECT_TRUE(read_ended);
  EXPECT_EQ(ec, std::errc::no_space_on_device) << ec.message();
}

TEST(TimedStep, LimitsSaturate) {
  using update::task::StepLimit;
  EXPECT_EQ(StepLimit(60), std::chrono::seconds(60));
  EXPECT_EQ(StepLimit(60).count(), 60'000'000'000);
  EXPECT_EQ(StepLimit(0), std::chrono::nanoseconds::zero());
  EXPECT_EQ(StepLimit(-5), std::chrono::nanoseconds::zero());
  EXPECT_EQ(StepLimit(std::numeric_limits<std::int64_t>::max()), std::chrono::nanoseconds::max());
  EXPECT_EQ(update::task::Deadline(std::chrono::nanoseconds::max()), Clock::time_point::max());
  const auto before = Clock::now();
  EXPECT_GE(update::task::Deadline(std::chrono::nanoseconds(-1)), before);

  // The largest limit neither overflows nor waits: a step that is done returns at once.
  Connection c;
  std::error_code ec;
  asio::post(c.io, [] {});
  update::task::RunFor(c.io, std::chrono::nanoseconds::max(), update::task::CloseSocket(c.client),
                       ec);
  EXPECT_FALSE(ec);
  EXPECT_TRUE(c.client.is_open());
}

TEST(TimedStep, TransportsStartWithSixtySeconds) {
  EXPECT_EQ(update::LegacyDownloader().Timeout(), 60);
  EXPECT_EQ(update::TLSDownloader().Timeout(), 60);
}

}  // namespace
