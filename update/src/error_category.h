// How every error category of the program is built: wholly in the header of the module whose
// codes it holds, <module>/error.h, in a namespace `error` of that module (the program's own
// "update" category in error.h; the proxy handshakes' three in proxy/handshake_error.h, as a
// proxy/error.h would hide the top folder's error.h from the proxy's files, which use it): an
// `enum class Code` marked with std::is_error_code_enum, the text of each code beside it, the
// category, its `<name>_category()` and the make_error_code that std::error_code finds by
// argument-dependent lookup:
//
//   enum class Code { ok = 0, ... };
//
//   inline constexpr update::error::Message kMessages[] = {{Code::ok, "ok"}, ...};
//   inline const update::error::NamedCategory kCategory("result", kMessages);
//
//   inline const std::error_category& result_category() { return kCategory; }
//   inline std::error_code make_error_code(Code code) { return {static_cast<int>(code), kCategory}; }
//
// kCategory is one object for the whole program (an inline variable) whose constructor is
// constexpr: it is initialised before any code runs, so a code made while another file's
// statics are initialised finds it ready.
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
