/*
 * Gives the sandbox's error codes a std::error_category named "sandbox", whose message texts come
 * from one table keyed by Code.
 */
#include "sandbox/error.h"

#include "error_category.h"

namespace update::sandbox::error {

const std::error_category& sandbox_category() {
  static constexpr update::error::Message kMessages[] = {
      {Code::ok, "ok"},
      {Code::generic, "generic failure"},
      {Code::low_space, "low space"},
      {Code::invalid_input, "invalid input"},
      {Code::invalid_response, "invalid response"},
      {Code::io_failed, "I/O failed"},
      {Code::timeout, "timeout"},
      {Code::file_unseen, "file unseen"},
      {Code::bad_connection, "bad connection"},
      {Code::not_authorized, "not authorized"},
      {Code::not_enabled, "not enabled"},
      {Code::no_update, "no update"},
      {Code::not_configured, "not configured"},
  };
  // A function-local static, built once on the first call with thread-safe initialization; every
  // code of this category refers to this one object, which category comparison relies on.
  static const update::error::NamedCategory instance("sandbox", kMessages);
  return instance;
}

// Pairs the Code's integer value with the sandbox category.
std::error_code make_error_code(Code code) {
  return {static_cast<int>(code), sandbox_category()};
}

}  // namespace update::sandbox::error
