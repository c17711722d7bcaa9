// How every error category of the program is built: an enum of its values, marked with
// std::is_error_code_enum and given a make_error_code found by argument-dependent lookup, and
// one function-local instance of a category class derived from NamedCategory, which names the
// category and describes each value.
#pragma once

#include <string>
#include <system_error>

namespace update::error {

class NamedCategory : public std::error_category {
 public:
  // The text of one value; null for a value the category does not know.
  using Describe = const char* (*)(int value);

  constexpr NamedCategory(const char* name, Describe describe) noexcept
      : name_(name), describe_(describe) {}
  ~NamedCategory() override = default;

  const char* name() const noexcept override { return name_; }
  std::string message(int value) const override {
    const char* text = describe_(value);
    return text != nullptr ? text : "unknown error";
  }

 private:
  const char* name_;
  Describe describe_;
};

}  // namespace update::error
