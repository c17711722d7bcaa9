#include "component/error.h"

namespace update::component::error {

ComponentCategory::ComponentCategory()
    : NamedCategory("component", [](int value) -> const char* {
        switch (value) {
          case 0: return "no error";
          case static_cast<int>(Code::failed_to_load_engine): return "failed to load engine";
          case static_cast<int>(Code::bad_signature_file): return "bad signature file";
          case static_cast<int>(Code::bad_signature_delta_file): return "bad signature delta file";
          case static_cast<int>(Code::failed_to_apply_delta_patch):
            return "failed to apply delta patch";
        }
        return nullptr;
      }) {}

const std::error_category& component_category() {
  static const ComponentCategory instance;
  return instance;
}

std::error_code make_error_code(Code code) {
  return {static_cast<int>(code), component_category()};
}

}  // namespace update::component::error
