// The code under test logs through vlkc_write_logv, wrapped here (-Wl,--wrap): nothing is
// written, but a target may look at every formatted message.
#pragma once

namespace fuzz {

using LogCheck = void (*)(const char* message);

// `check` sees every message from now on (nullptr: none).
void SetLogCheck(LogCheck check);

}  // namespace fuzz
