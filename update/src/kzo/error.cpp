#include "kzo/error.h"

namespace update::error {

ProtocolCategory::ProtocolCategory()
    : NamedCategory("protocol", [](int value) -> const char* {
        switch (value) {
          case 0: return "no error";
          case static_cast<int>(protocol::pack_failed): return "failed to pack KZO object";
          case static_cast<int>(protocol::encrypt_failed): return "failed to encrypt KZO object data";
          case static_cast<int>(protocol::truncated_object): return "truncated KZO object data";
          case static_cast<int>(protocol::decrypt_failed): return "failed to decrypt KZO object data";
          case static_cast<int>(protocol::unzip_failed): return "failed to unzip KZO object data";
          case static_cast<int>(protocol::data_checksum):
            return "object data does not match the data checksum";
          case static_cast<int>(protocol::bad_package_header): return "bad KZO package header";
          case static_cast<int>(protocol::bad_object_header): return "bad KZO object header";
          case static_cast<int>(protocol::truncated_package): return "truncated KZO package";
          case static_cast<int>(protocol::missing_params_ending):
            return "missing package parameter line ending";
          case static_cast<int>(protocol::invalid_params): return "invalid package parameters";
        }
        return nullptr;
      }) {}

ProtocolCategory::~ProtocolCategory() = default;

const std::error_category& protocol_category() {
  static const ProtocolCategory category;
  return category;
}

std::error_code make_error_code(protocol e) {
  return std::error_code(static_cast<int>(e), protocol_category());
}

}  // namespace update::error
