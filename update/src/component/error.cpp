#include "component/error.h"

namespace update::component::error {

const char* ComponentCategory::name() const noexcept { return "component"; }

std::string ComponentCategory::message(int code) const {
  switch (code) {
    case 0: return "no error";
    case 1: return "failed to load engine";
    case 2: return "bad signature file";
    case 3: return "bad signature delta file";
    case 4: return "failed to apply delta patch";
    default: return "unknown error";
  }
}

const std::error_category& component_category() {
  static const ComponentCategory category;
  return category;
}

}  // namespace update::component::error
