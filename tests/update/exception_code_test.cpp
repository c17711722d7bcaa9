// The one conversion of an exception into an error code, used by every boundary of the program:
// each kind of exception becomes the same code wherever it ends, and the boundary's own report
// sees the exception's text while it is still alive.
#include "exception_code.h"

#include <gtest/gtest.h>

#include <new>
#include <stdexcept>
#include <string>
#include <system_error>

namespace {

TEST(ExceptionCode, EachExceptionBecomesTheCodeItStandsFor) {
  struct Case {
    const char* name;
    void (*raise)();
    std::error_code expected;
    const char* what;  // null: no std::exception to ask
  };
  const Case cases[] = {
      {"system error",
       [] { throw std::system_error(std::make_error_code(std::errc::no_space_on_device), "disk"); },
       std::make_error_code(std::errc::no_space_on_device), "disk: No space left on device"},
      {"out of memory", [] { throw std::bad_alloc(); },
       std::make_error_code(std::errc::not_enough_memory), "std::bad_alloc"},
      {"array too long", [] { throw std::bad_array_new_length(); },
       std::make_error_code(std::errc::not_enough_memory), "std::bad_array_new_length"},
      {"runtime error", [] { throw std::runtime_error("broken"); },
       update::error::Code::internal_error, "broken"},
      {"logic error", [] { throw std::out_of_range("past the end"); },
       update::error::Code::internal_error, "past the end"},
      {"no std::exception", [] { throw 42; }, update::error::Code::internal_error, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int reports = 0;
    std::string reported_what;
    std::error_code reported_code;
    const std::error_code code =
        update::error::Guard(c.raise, [&](const std::error_code& ec, const char* what) {
          ++reports;
          reported_code = ec;
          reported_what = what != nullptr ? what : "(null)";
        });
    EXPECT_EQ(code, c.expected) << code.message();
    EXPECT_EQ(reports, 1);
    EXPECT_EQ(reported_code, c.expected);
    EXPECT_EQ(reported_what, c.what != nullptr ? c.what : "(null)");
  }
}

TEST(ExceptionCode, NothingThrownIsNoErrorAndNoReport) {
  bool ran = false;
  bool reported = false;
  const std::error_code code = update::error::Guard(
      [&] { ran = true; }, [&](const std::error_code&, const char*) { reported = true; });
  EXPECT_FALSE(code);
  EXPECT_TRUE(ran);
  EXPECT_FALSE(reported);
}

// What the report itself throws is not swallowed: it goes on to the next boundary out.
TEST(ExceptionCode, AReportThatThrowsGoesOut) {
  EXPECT_THROW(
      update::error::Guard([] { throw std::runtime_error("first"); },
                           [](const std::error_code&, const char*) { throw std::bad_alloc(); }),
      std::bad_alloc);
}

}  // namespace
