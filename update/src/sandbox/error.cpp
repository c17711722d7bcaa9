#include "sandbox/error.h"

#include "error_category.h"

namespace update::sandbox::error {

const std::error_category& sandbox_category() {
  static constexpr update::error::Message kMessages[] = {
      {kOk, "ok"},
      {kGeneric, "generic failure"},
      {kLowSpace, "low space"},
      {kInvalidInput, "invalid input"},
      {kInvalidResponse, "invalid response"},
      {kIoFailed, "I/O failed"},
      {kTimeout, "timeout"},
      {kFileUnseen, "file unseen"},
      {kBadConnection, "bad connection"},
      {kNotAuthorized, "not authorized"},
      {kNotEnabled, "not enabled"},
      {kNoUpdate, "no update"},
      {kNotConfigured, "not configured"},
  };
  static const update::error::NamedCategory instance("sandbox", kMessages);
  return instance;
}

std::error_code make_error_code(Code code) { return {code, sandbox_category()}; }

}  // namespace update::sandbox::error
