// The error category "sandbox": outcomes of the sandbox-signature download.
#pragma once

#include <system_error>
#include <type_traits>

#include "error_category.h"

namespace update::sandbox::error {

// The numbers are the wire and status values of each outcome. There is no 2, so the values are not
// contiguous.
enum class Code {
  ok = 0,
  generic = 1,
  low_space = 3,
  invalid_input = 4,
  invalid_response = 5,
  io_failed = 6,
  timeout = 7,
  file_unseen = 8,
  bad_connection = 9,
  not_authorized = 10,
  not_enabled = 11,
  no_update = 12,
  not_configured = 13,
};

// The text of each code.
inline constexpr update::error::Message kMessages[] = {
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

inline const update::error::NamedCategory kCategory("sandbox", kMessages);

inline const std::error_category& sandbox_category() { return kCategory; }

// Found by argument-dependent lookup when a Code converts to std::error_code, as in comparisons
// such as result == make_error_code(...).
inline std::error_code make_error_code(Code code) { return {static_cast<int>(code), kCategory}; }

}  // namespace update::sandbox::error

// This specialization lets a Code convert implicitly to std::error_code through make_error_code in
// the same namespace.
template <>
struct std::is_error_code_enum<update::sandbox::error::Code> : std::true_type {};
