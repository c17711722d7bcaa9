// The error category "sandbox": outcomes of the sandbox-signature download.
#pragma once

#include <string>
#include <system_error>

namespace update::sandbox::error {

enum Code {
  kOk = 0,
  kGeneric = 1,
  kLowSpace = 3,
  kInvalidInput = 4,
  kInvalidResponse = 5,
  kIoFailed = 6,
  kTimeout = 7,
  kFileUnseen = 8,
  kBadConnection = 9,
  kNotAuthorized = 10,
  kNotEnabled = 11,
  kNoUpdate = 12,
  kNotConfigured = 13,
};

class SandboxCategory : public std::error_category {
 public:
  ~SandboxCategory() override = default;
  const char* name() const noexcept override;
  std::string message(int code) const override;
};

const std::error_category& sandbox_category();

inline std::error_code make_error(Code code) { return {code, sandbox_category()}; }

}  // namespace update::sandbox::error
