/*
 * Builds the "update" error category over a static table of texts. Each code made by
 * make_error_code is tied to that one category object, and a value the table lacks reads "unknown
 * error".
 */
#include "error.h"

#include "error_category.h"

namespace update::error {

const std::error_category& update_category() {
  static constexpr Message kMessages[] = {
      {Code::ok, "ok"},
      {Code::empty_response, "empty response"},
      {Code::failed_to_get_config, "failed to get config"},
      {Code::internal_error, "internal error"},
      {Code::reply_header_late, "reply header not received in time"},
      {Code::response_stalled, "response stopped arriving"},
      {Code::response_too_slow, "response arrived below the minimum rate"},
      {Code::response_too_long, "response took longer than its size allows"},
      {Code::asked_to_wait, "server asks to wait"},
      {Code::attempt_too_long, "attempt took longer than its time allows"},
      {Code::not_enough_space, "not enough space"},
      {Code::interrupted, "run stopped by SIGTERM"},
  };
  // Made once on first call. The table is static, so it outlives the category as NamedCategory
  // requires.
  static const NamedCategory instance("update", kMessages);
  return instance;
}

// Codes compare equal only within one category object, so every code is built on this instance.
std::error_code make_error_code(Code e) { return {static_cast<int>(e), update_category()}; }

}  // namespace update::error
