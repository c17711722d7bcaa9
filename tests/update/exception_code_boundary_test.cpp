// Where an exception that nobody expects ends, and how it is reported: the run job reports the
// error the exception stands for (not a configuration failure), and an exchange reports the step
// it happened in (not a failed connection) with the code each kind of exception stands for; an
// allocation that is asked for without an exception fails only what needed it. The failures come
// from real allocations: this program refuses, while armed, every allocation of one size that no
// other allocation of the test has, by throwing what the test asks for.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "comp_update.h"
#include "component/work_dir.h"
#include "config_responder.h"
#include "error.h"
#include "exchange/signed_response.h"
#include "exchange/zrv.h"
#include "support/exchange_test_support.h"
#include "support/transport.h"
#include "vlkconfig.pb.h"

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
  // The exchange unpacks into a spool in the run's work area, which the run makes first.
  void SetUp() override {
    std::error_code ec;
    update::component::ChooseWorkArea(ec);
    ASSERT_FALSE(ec) << ec.message() << "\n" << LogText();
    test_support::ClearLog();
  }
};

// The spools left in the work area.
std::vector<std::string> Spools() {
  std::vector<std::string> found;
  const std::filesystem::path area = update::component::WorkDirRoot();
  for (const auto& entry : std::filesystem::directory_iterator(area)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("spool-", 0) == 0) found.push_back(name);
  }
  return found;
}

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
    update::ZRVDownload exchange(update::MakeSignedResponse);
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

// The parameter object is kept in memory as it is inflated; memory refused there is no fault of
// the object but of the store, so the package is refused whole with that error, nothing of it is
// kept and its spool goes, signed objects and all.
TEST_F(Boundary, MemoryRefusedToTheParametersRefusesThePackage) {
  DistServer::Options options;
  // A parameter text of the poisoned length, compressed (and not enciphered, whose last block
  // would wait for the pad's verdict) so that it is inflated in one piece.
  const std::string value(kPoisonLength - std::string("Big=\r\n\r\n").size(), 'b');
  options.config_json =
      R"({"params": null, "objects": [
           {"type": "KZOR", "flags": 1, "data": "Big=)" + value + R"(\r\n\r\n"},
           {"type": "VVDB", "firmware": "07002000", "version": "00001000020000000053",
            "description": "after", "flags": 0, "data": "kept"}]})";
  DistServer dist(options);
  update::ZRVDownload exchange(update::MakeSignedResponse);
  std::error_code ec;
  {
    Refusal refusal;
    exchange.Download("127.0.0.1", dist.port(), ec);
  }
  const std::error_code no_memory = std::make_error_code(std::errc::not_enough_memory);
  EXPECT_EQ(ec, no_memory) << ec.message() << "\n" << LogText();
  // The sink took the refusal as its own error: thrown instead, it would have ended the read
  // that fed it.
  EXPECT_FALSE(Logged(kError, "zrv", "Failed to read from remote server: " + no_memory.message()))
      << LogText();
  EXPECT_TRUE(exchange.ResponseObjects().empty()) << LogText();
  EXPECT_TRUE(exchange.ResponseParams().Values().empty());
  EXPECT_TRUE(Spools().empty());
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
