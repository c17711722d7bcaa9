// How every error category of the program is built: in the namespace `error` of the module whose
// codes it holds (update::<module>::error; the program's own "update" category in update::error),
// declared in <module>/error.h and defined in <module>/error.cpp, as an `enum class Code` marked
// with std::is_error_code_enum, a `<name>_category()` and a make_error_code found by
// argument-dependent lookup; the category is one function-local NamedCategory that names it and
// holds the table of its texts:
//
//   const std::error_category& result_category() {
//     static constexpr update::error::Message kMessages[] = {{Code::ok, "ok"}, ...};
//     static const update::error::NamedCategory instance("result", kMessages);
//     return instance;
//   }
//
//   std::error_code make_error_code(Code code) {
//     return {static_cast<int>(code), result_category()};
//   }
#pragma once

#include <cstddef>
#include <string>
#include <system_error>

namespace update::error {

// One value of a category and its text. The value is the enum's own, or a plain number for a
// value the enum does not name (0, where success has no enumerator).
struct Message {
  template <typename Enum>
  constexpr Message(Enum value_, const char* text_) noexcept
      : value(static_cast<int>(value_)), text(text_) {}

  int value;
  const char* text;
};

class NamedCategory final : public std::error_category {
 public:
  // `messages` must outlive the category: a static table beside its function-local instance.
  template <std::size_t N>
  constexpr NamedCategory(const char* name, const Message (&messages)[N]) noexcept
      : name_(name), messages_(messages), size_(N) {}
  ~NamedCategory() override = default;

  const char* name() const noexcept override { return name_; }

  // A value the table does not hold is "unknown error".
  std::string message(int value) const override {
    for (std::size_t i = 0; i < size_; ++i) {
      if (messages_[i].value == value) return messages_[i].text;
    }
    return "unknown error";
  }

 private:
  const char* name_;
  const Message* messages_;
  std::size_t size_;
};

}  // namespace update::error
