/*
 * Gives each component error Code its category, named "component", with the fixed texts below, so
 * that a Code converts to a std::error_code that prints its message.
 */
#include "component/error.h"

#include "error_category.h"

namespace update::component::error {

const std::error_category& component_category() {
  static constexpr update::error::Message kMessages[] = {
      {0, "no error"},
      {Code::failed_to_load_engine, "failed to load engine"},
      {Code::bad_signature_file, "bad signature file"},
      {Code::bad_signature_delta_file, "bad signature delta file"},
      {Code::failed_to_apply_delta_patch, "failed to apply delta patch"},
  };
  // A local static is built once, on the first call, and is the same object every time. Categories
  // compare by address, so every code must share it.
  static const update::error::NamedCategory instance("component", kMessages);
  return instance;
}

std::error_code make_error_code(Code code) {
  return {static_cast<int>(code), component_category()};
}

}  // namespace update::component::error
