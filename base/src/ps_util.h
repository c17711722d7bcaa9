// Pid files, and stopping a process whose id a lookup supplies.
#pragma once

#include <sys/types.h>

// Where the pid file of a service lives; this library knows of none and answers null.
const char* ps_get_path(...);
// The id of the process `arg` names; this library knows of none and answers 0.
pid_t ps_get_pid(const void* arg);
// Asks ps_get_pid for a process and stops it: SIGTERM, a second's grace, then SIGKILL when the
// lookup still names one. Answers the lookup's result when it names no process (0 or negative),
// else the result of the last signal.
int ps_safe_kill(const void* arg);

// Writes the caller's process id in decimal followed by one zero byte (mode 0644 when created).
// 0 on success, -1 when the file cannot be opened or written.
int ps_write_pid_to_file(const char* path);
// The number a pid file starts with; 0 when it cannot be read or holds none, -1 for a null path.
pid_t ps_get_pid_from_file(const char* path);
