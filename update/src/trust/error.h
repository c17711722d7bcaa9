// The error category "trust": why a response's signed documents or objects were refused.
#pragma once

#include <system_error>
#include <type_traits>

#include "error_category.h"

namespace update::trust::error {

// These numbers are the values std::error_code stores, so changing one changes what existing codes
// mean. They run from 0 without gaps; 0 is ok, and an error_code whose value is 0 tests false,
// meaning no error.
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

// The text of each code.
inline constexpr update::error::Message kMessages[] = {
    {Code::ok, "ok"},
    {Code::no_envelope, "no signature object at the head of the package"},
    {Code::bad_envelope, "malformed signature envelope"},
    {Code::bad_document, "malformed signed document"},
    {Code::threshold, "signature threshold not met"},
    {Code::root_version, "root version out of order"},
    {Code::expired, "signed document expired"},
    {Code::rollback, "release version rolled back"},
    {Code::nonce, "signed response made for another request"},
    {Code::clock, "host clock out of step with the signed response"},
    {Code::other_release, "signed response made for another release"},
    {Code::not_released, "object not in the signed release"},
    {Code::total_length, "package length not the signed one"},
    {Code::object_mismatch, "object differs from its signed length or digest"},
    {Code::object_missing, "signed object missing from the package"},
    {Code::state, "trust state refused"},
    {Code::no_root, "no trusted root installed"},
    {Code::plain_budget, "signed objects past the plain-data budget of a package"},
    {Code::out_of_order, "signed document out of order"},
};

// An inline variable, so every file that includes this header shares one category object, named
// "trust", whose texts come from kMessages.
inline const update::error::NamedCategory kCategory("trust", kMessages);

inline const std::error_category& trust_category() { return kCategory; }

inline std::error_code make_error_code(Code code) { return {static_cast<int>(code), kCategory}; }

}  // namespace update::trust::error

// Lets a Code convert implicitly to std::error_code through make_error_code above.
template <>
struct std::is_error_code_enum<update::trust::error::Code> : std::true_type {};
