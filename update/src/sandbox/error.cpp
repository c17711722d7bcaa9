#include "sandbox/error.h"

namespace update::sandbox::error {

SandboxCategory::SandboxCategory()
    : NamedCategory("sandbox", [](int code) -> const char* {
        switch (code) {
          case kOk: return "ok";
          case kGeneric: return "generic failure";
          case kLowSpace: return "low space";
          case kInvalidInput: return "invalid input";
          case kInvalidResponse: return "invalid response";
          case kIoFailed: return "I/O failed";
          case kTimeout: return "timeout";
          case kFileUnseen: return "file unseen";
          case kBadConnection: return "bad connection";
          case kNotAuthorized: return "not authorized";
          case kNotEnabled: return "not enabled";
          case kNoUpdate: return "no update";
          case kNotConfigured: return "not configured";
        }
        return nullptr;
  }) {}

const std::error_category& sandbox_category() {
  static const SandboxCategory instance;
  return instance;
}

std::error_code make_error_code(Code code) { return {code, sandbox_category()}; }

}  // namespace update::sandbox::error
