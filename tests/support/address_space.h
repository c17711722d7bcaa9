// Runs a piece of work in a child process whose address space may grow only a given amount past
// what it has mapped when it starts: work that holds more than that fails there (an allocation
// returns nothing, operator new throws and ends the work) and the test sees how the child ended.
// Every allocator counts, the C library's and the C++ one alike.
#pragma once

#include <errno.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <new>
#include <string>

#include "c_ptr.h"

namespace test_support {

constexpr int kOutOfMemory = 253;  // work threw std::bad_alloc
constexpr int kThrew = 254;        // work threw anything else

// "exit N" with work's result N (0 to 252), kOutOfMemory or kThrew, or "signal N" when the child
// was killed.
inline std::string RunWithinAddressSpace(size_t headroom, const std::function<int()>& work) {
  fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) return "fork failed";
  if (pid == 0) {
    unsigned long pages = 0;
    {
      const base::FilePtr statm(fopen("/proc/self/statm", "re"));
      if (statm == nullptr || fscanf(statm.get(), "%lu", &pages) != 1) _exit(250);
    }
    const rlim_t mapped = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE));
    const rlimit limit{mapped + headroom, mapped + headroom};
    if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(251);
    // Nothing may leave the child but its exit: an exception would run the rest of the test
    // program a second time there.
    int result = kThrew;
    try {
      result = work();
    } catch (const std::bad_alloc&) {
      result = kOutOfMemory;
    } catch (...) {
    }
    fflush(nullptr);
    _exit(result & 0xff);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return "wait failed";
  }
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  return "exit " + std::to_string(WEXITSTATUS(status));
}

}  // namespace test_support
