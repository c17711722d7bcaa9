// update_run_measure PROGRAM [ARGS...]
//
// Runs PROGRAM with ARGS as a child of this small process (fork, then exec) and prints, once it
// has ended, "exit S wall_seconds W cpu_seconds C peak_rss_kib K": its exit status, wall time,
// processor time (user and system) and peak resident memory. A child started from a large
// process (a Python benchmark holding the package, say) would report that process's resident
// memory as its own peak: the kernel keeps the largest of the memory the process held before
// exec and after it. Started from here, what it held before exec is this program's few pages.
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s PROGRAM [ARGS...]\n", argv[0]);
    return 2;
  }
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid < 0) {
    std::perror("fork");
    return 1;
  }
  if (pid == 0) {
    execv(argv[1], argv + 1);
    std::perror("exec");
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid) {
    std::perror("wait4");
    return 1;
  }
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double cpu = usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec +
                     usage.ru_stime.tv_usec / 1e6;
  std::printf("exit %d wall_seconds %.4f cpu_seconds %.4f peak_rss_kib %ld\n",
              WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), wall, cpu,
              usage.ru_maxrss);
  return 0;
}
