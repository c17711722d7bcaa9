#include "error.h"

namespace update::error {

const char* UpdateCategory::name() const noexcept { return "update"; }

std::string UpdateCategory::message(int value) const {
  switch (static_cast<UpdateError>(value)) {
    case UpdateError::ok:
      return "ok";
    case UpdateError::empty_response:
      return "empty response";
    case UpdateError::failed_to_get_config:
      return "failed to get config";
  }
  return "unknown error";
}

const std::error_category& update_category() {
  static const UpdateCategory instance;
  return instance;
}

std::error_code make_error_code(UpdateError e) {
  return {static_cast<int>(e), update_category()};
}

}  // namespace update::error
