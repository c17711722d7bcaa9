// The error of the system call that has just failed, as the components report it.
#pragma once

#include <errno.h>

#include <system_error>

namespace update::component {

inline std::error_code LastError() { return std::error_code(errno, std::generic_category()); }

}  // namespace update::component
