// Where an exception that nobody expects ends, and how it is reported: the run job reports the
// error the exception stands for (not a configuration failure), and an exchange reports the step
// it happened in (not a failed connection); an allocation that is asked for without an exception
// fails only what needed it. The failures are real allocation failures: this program refuses,
// while armed, every allocation of one size that no other allocation of the test has.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <system_error>

#include "comp_update.h"
#include "config_responder.h"
#include "error.h"
#include "exchange_test_support.h"
#include "support/transport.h"
#include "vlkconfig.pb.h"
#include "zrv.h"

namespace {

// The length of the text whose allocations are refused (one byte more, for its terminator).
constexpr std::size_t kPoisonLength = 77777;
std::atomic<bool> armed{false};

// Refuses the poisoned size while armed, for the code under test on this thread.
class Refusal {
 public:
  Refusal() { armed = true; }
  ~Refusal() { armed = false; }
};

}  // namespace

// The replacement pairs with these deletes; the compiler sees free() meet a new only when it
// inlines them into each other.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size) {
  if (armed && size == kPoisonLength + 1) throw std::bad_alloc();
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using transport_test::DistServer;
using transport_test::Logged;
using transport_test::LogText;
using exchange_test::kError;

class Boundary : public exchange_test::ExchangeTest {
 protected:
  void SetUp() override { transport_test::ClearLog(); }
};

// An allocation that fails while the response is taken apart is no failed connection.
TEST_F(Boundary, ExceptionWhileParsingIsReportedAsThatStep) {
  DistServer::Options options;
  options.config_json = R"({"params": [["Big", ")" + std::string(kPoisonLength, 'b') +
                        R"("]], "objects": []})";
  DistServer dist(options);
  update::ZRVDownload exchange;
  std::error_code ec;
  {
    Refusal refusal;
    exchange.Download("127.0.0.1", dist.port(), ec);
  }
  const std::error_code no_memory = std::make_error_code(std::errc::not_enough_memory);
  EXPECT_EQ(ec, no_memory) << ec.message() << "\n" << LogText();
  EXPECT_TRUE(Logged(kError, "zrv", "Failed to process response: " + no_memory.message()))
      << LogText();
  EXPECT_FALSE(Logged(kError, "zrv", "Failed to connect: " + no_memory.message())) << LogText();
  EXPECT_EQ(exchange.ResponseParams().Value("Big"), "");
  EXPECT_TRUE(exchange.ResponseObjects().empty());
}

// An object stored as it is whose copy cannot be had is dropped like any object that fails to
// unpack: the exchange and the other objects of the response go on.
TEST_F(Boundary, StoredObjectWithoutMemoryIsDropped) {
  DistServer::Options options;
  options.config_json =
      R"({"objects": [
           {"type": "VVDB", "firmware": "07002000", "version": "00001000020000000040",
            "description": "refused", "flags": 0, "data_size": )" +
      std::to_string(kPoisonLength) + R"(},
           {"type": "VVDB", "firmware": "07002000", "version": "00001000020000000053",
            "description": "after", "flags": 0, "data": "kept"}]})";
  DistServer dist(options);
  update::ZRVDownload exchange;
  std::error_code ec;
  {
    Refusal refusal;
    exchange.Download("127.0.0.1", dist.port(), ec);
  }
  EXPECT_FALSE(ec) << ec.message() << "\n" << LogText();
  const std::error_code no_memory = std::make_error_code(std::errc::not_enough_memory);
  EXPECT_TRUE(Logged(kError, "package", "Failed to unpack object: " + no_memory.message()))
      << LogText();
  ASSERT_EQ(exchange.ResponseObjects().size(), 1u) << LogText();
  EXPECT_EQ(exchange.ResponseObjects()[0]->Description(), "after");
  EXPECT_EQ(exchange.ResponseObjects()[0]->Data(), "kept");
}

std::string SystemWithLongProxyAddress() {
  velkarin_configuration_t_system_t system;
  auto* proxy = system.mutable_proxy();
  proxy->set_update(true);
  proxy->set_type("http");
  proxy->set_address(std::string(kPoisonLength, 'p'));
  return system.SerializeAsString();
}

// An exception that ends the run job is the run's error as what it is: here, no memory.
TEST_F(Boundary, ExceptionInTheRunIsTheErrorItStandsFor) {
  vlk_test::ConfigResponder responder({{vlk_test::kSystemCode, {SystemWithLongProxyAddress()}}});
  update::ComponentUpdate run;
  {
    Refusal refusal;
    run.Start();
  }
  EXPECT_TRUE(run.Finished());
  EXPECT_EQ(run.RunError(), std::errc::not_enough_memory) << run.RunError().message();
  EXPECT_TRUE(Logged(kError, "comp_update", "Update run ended unexpectedly: std::bad_alloc"))
      << LogText();
}

}  // namespace
