// The error of the system call that has just failed, as the program's own file code reports it
// (the components, the spool, the program's own files).
#pragma once

#include <errno.h>

#include <system_error>

namespace update {

inline std::error_code LastError() { return std::error_code(errno, std::generic_category()); }

}  // namespace update
