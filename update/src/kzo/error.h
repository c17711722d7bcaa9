// The "protocol" error category: every failure of the update protocol's objects, packages and
// parameter text is one of these codes.
#pragma once

#include <system_error>
#include <type_traits>

#include "error_category.h"

namespace update::kzo::error {

// Code values travel on the wire of log lines and are compared by callers: never renumber.
enum class Code {
  pack_failed = 1,
  encrypt_failed = 2,
  truncated_object = 3,
  decrypt_failed = 4,
  unzip_failed = 5,
  data_checksum = 6,
  bad_package_header = 7,
  bad_object_header = 8,
  truncated_package = 9,
  missing_params_ending = 10,
  invalid_params = 11,
  data_too_long = 12,
  data_in_header = 13,
};

// The text of each code.
inline constexpr update::error::Message kMessages[] = {
    {0, "no error"},
    {Code::pack_failed, "failed to pack KZO object"},
    {Code::encrypt_failed, "failed to encrypt KZO object data"},
    {Code::truncated_object, "truncated KZO object data"},
    {Code::decrypt_failed, "failed to decrypt KZO object data"},
    {Code::unzip_failed, "failed to unzip KZO object data"},
    {Code::data_checksum, "object data does not match the data checksum"},
    {Code::bad_package_header, "bad KZO package header"},
    {Code::bad_object_header, "bad KZO object header"},
    {Code::truncated_package, "truncated KZO package"},
    {Code::missing_params_ending, "missing package parameter line ending"},
    {Code::invalid_params, "invalid package parameters"},
    {Code::data_too_long, "object data longer than its bound"},
    {Code::data_in_header, "KZO object data offset below the object header's 128 bytes"},
};

inline const update::error::NamedCategory kCategory("protocol", kMessages);

inline const std::error_category& protocol_category() { return kCategory; }

inline std::error_code make_error_code(Code code) { return {static_cast<int>(code), kCategory}; }

}  // namespace update::kzo::error

template <>
struct std::is_error_code_enum<update::kzo::error::Code> : std::true_type {};
