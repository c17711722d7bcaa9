// The error category "component": failures of components that are not filesystem errors.
#pragma once

#include <system_error>
#include <type_traits>

#include "error_category.h"

namespace update::component::error {

// The values are the component results the update run logs and compares: never renumber.
enum class Code {
  failed_to_load_engine = 1,
  bad_signature_file = 2,
  bad_signature_delta_file = 3,
  failed_to_apply_delta_patch = 4,
};

// The text of each code.
inline constexpr update::error::Message kMessages[] = {
    {0, "no error"},
    {Code::failed_to_load_engine, "failed to load engine"},
    {Code::bad_signature_file, "bad signature file"},
    {Code::bad_signature_delta_file, "bad signature delta file"},
    {Code::failed_to_apply_delta_patch, "failed to apply delta patch"},
};

inline const update::error::NamedCategory kCategory("component", kMessages);

inline const std::error_category& component_category() { return kCategory; }

inline std::error_code make_error_code(Code code) { return {static_cast<int>(code), kCategory}; }

}  // namespace update::component::error

template <>
struct std::is_error_code_enum<update::component::error::Code> : std::true_type {};
