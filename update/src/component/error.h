// The error category "component": failures of components that are not filesystem errors.
// Codes: 1 failed to load engine, 2 bad signature file, 3 bad signature delta file,
// 4 failed to apply delta patch.
#pragma once

#include <string>
#include <system_error>

namespace update::component::error {

class ComponentCategory : public std::error_category {
 public:
  const char* name() const noexcept override;
  std::string message(int code) const override;
};

const std::error_category& component_category();

}  // namespace update::component::error
