// update_run_measure [--watch PATH]... PROGRAM [ARGS...]
//
// Runs PROGRAM with ARGS as a child of this small process (fork, then exec) and prints, once it
// has ended, one line of names and values:
//   "exit S wall_seconds W cpu_seconds C peak_rss_kib K write_bytes B cancelled_write_bytes B"
// its exit status, wall time, processor time (user and system), peak resident memory, and the
// bytes it sent towards storage (from /proc/PID/io, read while the ended child is still
// unreaped: "cancelled" are those of dirty pages dropped before they were written, a file
// removed early, say). Then, for the Nth --watch PATH (from 0),
//   "used_start_kib_N U used_peak_kib_N P used_end_kib_N E"
// the used space of the file system holding PATH before the start, its largest value seen while
// the child ran (polled every 2 ms from a thread of its own) and its value at the end.
//
// A child started from a large process (a Python benchmark holding the package, say) would
// report that process's resident memory as its own peak: the kernel keeps the largest of the
// memory the process held before exec and after it. Started from here, what it held before exec
// is this program's few pages.
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "c_ptr.h"

namespace {

struct Watch {
  const char* path = nullptr;
  uint64_t start_kib = 0;
  std::atomic<uint64_t> peak_kib{0};
  uint64_t end_kib = 0;
};

bool UsedKib(const char* path, uint64_t& kib) {
  struct statvfs st{};
  if (statvfs(path, &st) != 0) return false;
  kib = (static_cast<uint64_t>(st.f_blocks) - st.f_bfree) * st.f_frsize / 1024;
  return true;
}

// The value of one "name: value" line of /proc/PID/io; false when the file or line is missing.
bool IoField(pid_t pid, const char* name, uint64_t& value) {
  const std::string path = "/proc/" + std::to_string(pid) + "/io";
  const base::FilePtr f(std::fopen(path.c_str(), "r"));
  if (f == nullptr) return false;
  char line[128];
  bool found = false;
  const size_t len = std::strlen(name);
  while (!found && std::fgets(line, sizeof line, f.get()) != nullptr) {
    if (std::strncmp(line, name, len) == 0 && line[len] == ':') {
      found = std::sscanf(line + len + 1, "%" SCNu64, &value) == 1;
    }
  }
  return found;
}

}  // namespace

int main(int argc, char** argv) {
  int first = 1;
  std::vector<Watch> watches(static_cast<size_t>(argc));
  size_t watch_count = 0;
  while (first + 1 < argc && std::strcmp(argv[first], "--watch") == 0) {
    Watch& w = watches[watch_count++];
    w.path = argv[first + 1];
    if (!UsedKib(w.path, w.start_kib)) {
      std::perror(w.path);
      return 1;
    }
    w.peak_kib = w.start_kib;
    first += 2;
  }
  if (first >= argc) {
    std::fprintf(stderr, "usage: %s [--watch PATH]... PROGRAM [ARGS...]\n", argv[0]);
    return 2;
  }
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid < 0) {
    std::perror("fork");
    return 1;
  }
  if (pid == 0) {
    execv(argv[first], argv + first);
    std::perror("exec");
    _exit(127);
  }
  std::atomic<bool> running{true};
  std::thread poller([&] {
    while (running.load()) {
      for (size_t i = 0; i < watch_count; ++i) {
        uint64_t kib = 0;
        if (UsedKib(watches[i].path, kib) && kib > watches[i].peak_kib) watches[i].peak_kib = kib;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  // Ended but not reaped: its /proc entry still holds what it wrote.
  siginfo_t info{};
  while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0) {
    if (errno != EINTR) {
      std::perror("waitid");
      return 1;
    }
  }
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  running = false;
  poller.join();
  uint64_t write_bytes = 0;
  uint64_t cancelled = 0;
  if (!IoField(pid, "write_bytes", write_bytes) ||
      !IoField(pid, "cancelled_write_bytes", cancelled)) {
    std::fprintf(stderr, "cannot read /proc/%d/io\n", static_cast<int>(pid));
    return 1;
  }
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid) {
    std::perror("wait4");
    return 1;
  }
  const double cpu = usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec +
                     usage.ru_stime.tv_usec / 1e6;
  std::printf("exit %d wall_seconds %.4f cpu_seconds %.4f peak_rss_kib %ld write_bytes %" PRIu64
              " cancelled_write_bytes %" PRIu64,
              WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), wall, cpu,
              usage.ru_maxrss, write_bytes, cancelled);
  for (size_t i = 0; i < watch_count; ++i) {
    Watch& w = watches[i];
    if (!UsedKib(w.path, w.end_kib)) {
      std::perror(w.path);
      return 1;
    }
    std::printf(" used_start_kib_%zu %" PRIu64 " used_peak_kib_%zu %" PRIu64 " used_end_kib_%zu %" PRIu64, i,
                w.start_kib, i, w.peak_kib.load(), i, w.end_kib);
  }
  std::printf("\n");
  return 0;
}
