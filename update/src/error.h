// The "update" error category: failures of the update program that no library reports itself.
#pragma once

#include <system_error>
#include <type_traits>

#include "error_category.h"

namespace update::error {

enum class Code {
  ok = 0,
  empty_response = 1,        // plain-HTTP reply without a usable Content-Length
  failed_to_get_config = 2,  // client attributes or configuration could not be read
  // An exception reached the boundary of a job or of an exchange: a fault of the program or
  // of its environment, not of the server or the configuration. Kept apart from the small
  // values, which other programs of the suite read as unknown.
  internal_error = 100,
  // The read of a response ended by one of its bounds (read_limits.h).
  reply_header_late = 101,
  response_stalled = 102,
  response_too_slow = 103,
  response_too_long = 104,
  // The server answered 429 or 503: it asks the client to come back later (Downloader::
  // AskedToWait holds what it said).
  asked_to_wait = 105,
  // The attempt at a server used up its time (--max-time), in whichever of its steps.
  attempt_too_long = 106,
  // The work area or the install target has less free space than a signed response's objects
  // need (free_space.h): a local condition, so no further server is tried in the run.
  not_enough_space = 107,
  // SIGTERM stopped the run.
  interrupted = 108,
};

// The text of each code.
inline constexpr Message kMessages[] = {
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

inline const NamedCategory kCategory("update", kMessages);

inline const std::error_category& update_category() { return kCategory; }

inline std::error_code make_error_code(Code code) { return {static_cast<int>(code), kCategory}; }

}  // namespace update::error

template <>
struct std::is_error_code_enum<update::error::Code> : std::true_type {};
