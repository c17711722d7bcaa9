// Running other programs and waiting for them.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace base {

// Most bytes of a command's output that exec keeps; the rest is read and dropped.
constexpr size_t kMaxExecOutput = 16u << 20;

// Waits for the child `pid` itself, never another child of the caller, through interruptions by
// signals; false when the wait fails.
bool wait_child(pid_t pid, int& status);
// Runs `command` through the shell and answers its standard output; "ERROR" when the shell
// cannot be started. The command is shell text: callers must not build it from outside input.
std::string exec(const char* command);
// Runs `path` with `argv` (no PATH search) and answers its exit code; 1 on any failure.
int fork_and_exec(const char* path, char* const argv[]);
// As fork_and_exec, with the child switched to group `gid` (its only group) and user `uid`
// first; a child whose switch fails ends before running anything.
int fork_and_exec_as(const char* path, char* const argv[], uint32_t uid, uint32_t gid);

}  // namespace base
