// Finding running processes by the first word of their command line.
#pragma once

#include <sys/types.h>

// The first process whose command word equals `name` (exact set) or is longer than `name` and
// ends with it (exact clear); -1 when none runs or /proc cannot be read.
pid_t proc_find(const char* name, int exact);
// As proc_find, taking only processes owned by `uid` (unless -1); with `exact` clear a match must
// also have an environment entry that begins with `env_name`.
pid_t proc_find_env(const char* name, int uid, int exact, const char* env_name);

namespace base {

// Sends SIGTERM to every process whose command word is exactly `name`, searching again until none
// is left or a bounded number of rounds has passed (a process may ignore the signal).
void killAllProcess(const char* name);

}  // namespace base
