/*
 * Builds the "trust" error category from a table of code and message pairs, and makes
 * std::error_code values in it. The category is a function-local static, made once on first call
 * and shared by every code it makes.
 */
#include "trust/error.h"

#include "error_category.h"

namespace update::trust::error {

const std::error_category& trust_category() {
  // Each Code from ok to out_of_order appears once, with the same texts as kMessages in error.h.
  static constexpr update::error::Message kMessages[] = {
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
  // Constructed once on the first call; C++ makes that initialisation thread-safe.
  static const update::error::NamedCategory instance("trust", kMessages);
  return instance;
}

std::error_code make_error_code(Code code) {
  // The code's number is the stored value, so Code::nonce gives 8.
  return {static_cast<int>(code), trust_category()};
}

}  // namespace update::trust::error
