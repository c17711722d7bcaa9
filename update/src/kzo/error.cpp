#include "kzo/error.h"

#include "error_category.h"

namespace update::error {

const std::error_category& protocol_category() {
  static constexpr Message kMessages[] = {
      {0, "no error"},
      {protocol::pack_failed, "failed to pack KZO object"},
      {protocol::encrypt_failed, "failed to encrypt KZO object data"},
      {protocol::truncated_object, "truncated KZO object data"},
      {protocol::decrypt_failed, "failed to decrypt KZO object data"},
      {protocol::unzip_failed, "failed to unzip KZO object data"},
      {protocol::data_checksum, "object data does not match the data checksum"},
      {protocol::bad_package_header, "bad KZO package header"},
      {protocol::bad_object_header, "bad KZO object header"},
      {protocol::truncated_package, "truncated KZO package"},
      {protocol::missing_params_ending, "missing package parameter line ending"},
      {protocol::invalid_params, "invalid package parameters"},
  };
  static const NamedCategory instance("protocol", kMessages);
  return instance;
}

std::error_code make_error_code(protocol e) { return {static_cast<int>(e), protocol_category()}; }

}  // namespace update::error
