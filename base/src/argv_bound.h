// Bounding a caller's argument vector before anything is started with it.
#pragma once

#include "process_util.h"

namespace base {

// Whether `argv` is closed by a null entry within kMaxProcessArgv entries.
inline bool argv_bounded(char* const argv[]) {
  if (argv == nullptr) return false;
  for (int i = 0; i < kMaxProcessArgv; ++i)
    if (argv[i] == nullptr) return true;
  return false;
}

}  // namespace base
