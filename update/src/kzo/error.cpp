/*
 * Builds the "protocol" error category from a table of message texts, one per Code, and makes
 * error codes in it. The category is a function-local static: it is made on first use, and every
 * code made afterwards shares it.
 */
#include "kzo/error.h"

#include "error_category.h"

namespace update::kzo::error {

const std::error_category& protocol_category() {
  // Entry 0 gives the text for a value that is no error. Each other entry pairs a Code with its
  // text.
  static constexpr update::error::Message kMessages[] = {
      {0, "no error"},
      {Code::pack_failed, "failed to pack KZO object"},
      {Code::encrypt_failed, "failed to encrypt KZO object data"},
      {Code::truncated_object, "truncated KZO object data"},
      {Code::decrypt_failed, "failed to decrypt KZO object data"},
      {Code::unzip_failed, "failed to unzip KZO object data"},
      {Code::data_checksum, "object data does not match the data checksum"},
      {Code::bad_package_header, "bad KZO package header"},
      {Code::bad_object_header, "bad KZO object header"},
      {Code::truncated_package, "truncated KZO package"},
      {Code::missing_params_ending, "missing package parameter line ending"},
      {Code::invalid_params, "invalid package parameters"},
      {Code::data_too_long, "object data longer than its bound"},
      {Code::data_in_header, "KZO object data offset below the object header's 128 bytes"},
  };
  static const update::error::NamedCategory instance("protocol", kMessages);
  return instance;
}

// The int is the Code's declared number; for example, data_checksum gives 6 in the protocol
// category.
std::error_code make_error_code(Code e) { return {static_cast<int>(e), protocol_category()}; }

}  // namespace update::kzo::error
