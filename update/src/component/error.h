// The error category "component": failures of components that are not filesystem errors.
#pragma once

#include <system_error>

namespace update::component::error {

// The values are the component results the update run logs and compares: never renumber.
enum class Code {
  failed_to_load_engine = 1,
  bad_signature_file = 2,
  bad_signature_delta_file = 3,
  failed_to_apply_delta_patch = 4,
};

const std::error_category& component_category();

std::error_code make_error_code(Code code);

}  // namespace update::component::error

template <>
struct std::is_error_code_enum<update::component::error::Code> : std::true_type {};
