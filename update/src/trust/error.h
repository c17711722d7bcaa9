// The error category "trust": why a response's signed documents or objects were refused.
#pragma once

#include <system_error>

namespace update::trust::error {

enum class Code {
  ok = 0,
  no_envelope = 1,
  bad_envelope = 2,
  bad_document = 3,
  threshold = 4,
  root_version = 5,
  expired = 6,
  rollback = 7,
  nonce = 8,
  clock = 9,
  other_release = 10,
  not_released = 11,
  total_length = 12,
  object_mismatch = 13,
  object_missing = 14,
  state = 15,
  no_root = 16,
  plain_budget = 17,
  out_of_order = 18,
};

const std::error_category& trust_category();

std::error_code make_error_code(Code code);

}  // namespace update::trust::error

template <>
struct std::is_error_code_enum<update::trust::error::Code> : std::true_type {};
