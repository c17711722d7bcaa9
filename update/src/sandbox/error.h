// The error category "sandbox": outcomes of the sandbox-signature download.
#pragma once

#include <system_error>

namespace update::sandbox::error {

enum Code {
  kOk = 0,
  kGeneric = 1,
  kLowSpace = 3,
  kInvalidInput = 4,
  kInvalidResponse = 5,
  kIoFailed = 6,
  kTimeout = 7,
  kFileUnseen = 8,
  kBadConnection = 9,
  kNotAuthorized = 10,
  kNotEnabled = 11,
  kNoUpdate = 12,
  kNotConfigured = 13,
};

const std::error_category& sandbox_category();

std::error_code make_error_code(Code code);

}  // namespace update::sandbox::error

template <>
struct std::is_error_code_enum<update::sandbox::error::Code> : std::true_type {};
