// The error category "sandbox": outcomes of the sandbox-signature download.
#pragma once

#include <system_error>

namespace update::sandbox::error {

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

const std::error_category& sandbox_category();

std::error_code make_error_code(Code code);

}  // namespace update::sandbox::error

template <>
struct std::is_error_code_enum<update::sandbox::error::Code> : std::true_type {};
