#include "error.h"

#include "error_category.h"

namespace update::error {

const std::error_category& update_category() {
  static constexpr Message kMessages[] = {
      {UpdateError::ok, "ok"},
      {UpdateError::empty_response, "empty response"},
      {UpdateError::failed_to_get_config, "failed to get config"},
      {UpdateError::internal_error, "internal error"},
      {UpdateError::reply_header_late, "reply header not received in time"},
      {UpdateError::response_stalled, "response stopped arriving"},
      {UpdateError::response_too_slow, "response arrived below the minimum rate"},
      {UpdateError::response_too_long, "response took longer than its size allows"},
  };
  static const NamedCategory instance("update", kMessages);
  return instance;
}

std::error_code make_error_code(UpdateError e) { return {static_cast<int>(e), update_category()}; }

}  // namespace update::error
