// The spread of a fleet's starts on hosts without systemd's timer: before the lock is taken, a
// start waits its machine's fixed share of a window, so that each machine keeps its own place
// in the hour (schedule::StartShare over the machine identifier the requests carry).
#pragma once

#include <cstdint>

namespace update {

// Waits this machine's share of `window` seconds, after a line that names it; false when SIGTERM
// cut the wait short.
bool WaitStartShare(std::int64_t window);

}  // namespace update
