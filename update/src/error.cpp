#include "error.h"

namespace update::error {

UpdateCategory::UpdateCategory()
    : NamedCategory("update", [](int value) -> const char* {
        switch (static_cast<UpdateError>(value)) {
          case UpdateError::ok: return "ok";
          case UpdateError::empty_response: return "empty response";
          case UpdateError::failed_to_get_config: return "failed to get config";
          case UpdateError::internal_error: return "internal error";
        }
        return nullptr;
      }) {}

UpdateCategory::~UpdateCategory() = default;

const std::error_category& update_category() {
  static const UpdateCategory instance;
  return instance;
}

std::error_code make_error_code(UpdateError e) {
  return {static_cast<int>(e), update_category()};
}

}  // namespace update::error
