// A child program with its three standard streams on pipes.
#pragma once

#include <sys/types.h>

// Starts `program` (searched on PATH) with `argv` (null-terminated, at most
// base::kMaxProcessArgv entries with the null). On success fills `fds` with the write end of the
// child's standard input and the read ends of its standard output and error, and answers the
// child's id; -1 on failure, with no descriptor left open.
pid_t popen3(int fds[3], const char* program, char* const argv[]);
// Closes the pipe set (each entry becomes -1) and waits for the child; answers the raw wait
// status, or -1 when the wait fails or `pid` names no single child.
int pclose3(pid_t pid, int fds[3]);
