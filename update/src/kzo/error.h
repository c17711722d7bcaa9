// The "protocol" error category: every failure of the update protocol's objects, packages and
// parameter text is one of these codes.
#pragma once

#include <system_error>

namespace update::kzo::error {

// Code values travel on the wire of log lines and are compared by callers: never renumber.
enum class Code {
  pack_failed = 1,             // "failed to pack KZO object"
  encrypt_failed = 2,          // "failed to encrypt KZO object data"
  truncated_object = 3,        // "truncated KZO object data"
  decrypt_failed = 4,          // "failed to decrypt KZO object data"
  unzip_failed = 5,            // "failed to unzip KZO object data"
  data_checksum = 6,           // "object data does not match the data checksum"
  bad_package_header = 7,      // "bad KZO package header"
  bad_object_header = 8,       // "bad KZO object header"
  truncated_package = 9,       // "truncated KZO package"
  missing_params_ending = 10,  // "missing package parameter line ending"
  invalid_params = 11,         // "invalid package parameters"
  data_too_long = 12,          // "object data longer than its bound"
  data_in_header = 13,         // "KZO object data offset below the object header's 128 bytes"
};

const std::error_category& protocol_category();

std::error_code make_error_code(Code e);

}  // namespace update::kzo::error

template <>
struct std::is_error_code_enum<update::kzo::error::Code> : std::true_type {};
