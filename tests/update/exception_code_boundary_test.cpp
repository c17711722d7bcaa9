// Where an exception that nobody expects ends, and how it is reported: the run job reports the
// error the exception stands for (not a configuration failure), and an exchange reports the step
// it happened in (not a failed connection) with the code each kind of exception stands for; an
// allocation that is asked for without an exception fails only what needed it. The failures come
// from real allocations: this program refuses, while armed, every allocation of one size that no
// other allocation of the test has, by throwing what the test asks for.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>

#include "comp_update.h"
#include "config_responder.h"
#include "error.h"
#include "exchange_test_support.h"
#include "support/transport.h"
#include "trust/error.h"
#include "vlkconfig.pb.h"
#include "zrv.h"

namespace {

// The length of the text whose allocations are refused (one byte more, for its terminator): a
// parameter value this long still fits the bound on a response parameter text.
constexpr std::size_t kPoisonLength = 60001;

// What a refused allocation throws: memory exhausted as the library says it, a library's own
// failure, or something that is no std::exception at all.
enum class Thrown { kNothing, kBadAlloc, kRuntimeError, kNoStdException };
std::atomic<Thrown> armed{Thrown::kNothing};
constexpr char kRuntimeErrorText[] = "refused by the test";

// Refuses the poisoned size while armed, for the code under test on this thread.
class Refusal {
 public:
  explicit Refusal(Thrown thrown = Thrown::kBadAlloc) { armed = thrown; }
  ~Refusal() { armed = Thrown::kNothing; }
};

}  // namespace

// The replacement pairs with these deletes; the compiler sees free() meet a new only when it
// inlines them into each other.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size) {
  if (size == kPoisonLength + 1) {
    switch (armed.load()) {
      case Thrown::kNothing:
        break;
      case Thrown::kBadAlloc:
        throw std::bad_alloc();
      case Thrown::kRuntimeError:
        throw std::runtime_error(kRuntimeErrorText);
      case Thrown::kNoStdException:
        throw 42;
    }
  }
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using test_support::DistServer;
using test_support::Logged;
using test_support::LogText;
using test_support::kError;

class Boundary : public test_support::ExchangeTest {
 protected:
  void SetUp() override { test_support::ClearLog(); }
};

// An exception while the response is taken apart is no failed connection: the exchange fails
// with the code the exception stands for, in the line of its step, and keeps nothing of the
// response. Only the internal error needs the exception's own text to say what happened.
TEST_F(Boundary, ExceptionWhileParsingIsReportedAsThatStep) {
  const std::error_code internal_error = update::error::Code::internal_error;
  const std::string internal = internal_error.message();
  const std::error_code no_memory = std::make_error_code(std::errc::not_enough_memory);
  const struct {
    const char* name;
    Thrown thrown;
    std::error_code expected;
    std::string logged;
  } cases[] = {
      {"memory exhausted", Thrown::kBadAlloc, no_memory, no_memory.message()},
      {"runtime error", Thrown::kRuntimeError, internal_error,
       internal + ": " + kRuntimeErrorText},
      {"no std::exception", Thrown::kNoStdException, internal_error, internal},
  };
  DistServer::Options options;
  options.config_json = R"({"params": [["Big", ")" + std::string(kPoisonLength, 'b') +
                        R"("]], "objects": []})";
  DistServer dist(options);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::ClearLog();
    update::ZRVDownload exchange;
    std::error_code ec;
    {
      Refusal refusal(c.thrown);
      exchange.Download("127.0.0.1", dist.port(), ec);
    }
    EXPECT_EQ(ec, c.expected) << ec.message() << "\n" << LogText();
    EXPECT_TRUE(Logged(kError, "zrv", "Failed to process response: " + c.logged)) << LogText();
    EXPECT_FALSE(Logged(kError, "zrv", "Failed to connect: " + c.logged)) << LogText();
    EXPECT_EQ(exchange.ResponseParams().Value("Big"), "");
    EXPECT_TRUE(exchange.ResponseObjects().empty());
  }
}

// An object stored as it is whose copy cannot be had fails to unpack like any other object that
// does: the package goes on to its next object, but a signed object that did not unpack is
// missing, so the package is refused whole and no object of it is kept.
TEST_F(Boundary, StoredObjectWithoutMemoryFailsThePackage) {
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
  EXPECT_EQ(ec, update::trust::error::Code::object_missing) << ec.message() << "\n" << LogText();
  const std::error_code no_memory = std::make_error_code(std::errc::not_enough_memory);
  EXPECT_TRUE(Logged(kError, "package", "Failed to unpack object: " + no_memory.message()))
      << LogText();
  EXPECT_TRUE(Logged(kError, "signed_response",
                     "Refused package: signed object 07002000VVDB04000 version "
                     "00001000020000000040 is missing or did not unpack"))
      << LogText();
  EXPECT_TRUE(exchange.ResponseObjects().empty()) << LogText();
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
  test_support::ConfigResponder responder({{test_support::kSystemCode, {SystemWithLongProxyAddress()}}});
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
