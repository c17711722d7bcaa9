// Linked into every program of the suite that writes the system's fixed paths (/etc, /opt, /var,
// /run, /tmp): before anything of the program runs, it makes sure the program runs inside
// tests/sandbox, and otherwise ends it with a message and exit status 2, having touched nothing.
//
// tests/sandbox writes /run/vlk-sandbox on the tmpfs it mounts over /run, holding the identity of
// its own mount namespace. A host has no such file, and a copy of one (left on a host's /run, or
// put into some other private namespace) names a namespace that is not the reader's.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

constexpr char kMarker[] = "/run/vlk-sandbox";

// The identity of this process's mount namespace ("mnt:[N]"); empty when it cannot be read.
std::string MountNamespace() {
  char link[64];
  const ssize_t n = readlink("/proc/self/ns/mnt", link, sizeof link);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof link) return {};
  return std::string(link, static_cast<std::size_t>(n));
}

// The sandbox's marker without its line end; empty when there is none.
std::string Marker() {
  const int fd = open(kMarker, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  char text[64];
  ssize_t n;
  do {
    n = read(fd, text, sizeof text);
  } while (n < 0 && errno == EINTR);
  close(fd);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof text) return {};
  std::string marker(text, static_cast<std::size_t>(n));
  while (!marker.empty() && marker.back() == '\n') marker.pop_back();
  return marker;
}

void RequireTestSandbox() {
  const std::string own = MountNamespace();
  if (!own.empty() && Marker() == own) return;
  std::fprintf(stderr,
               "%s: this program writes system paths (/etc, /opt, /var, /run, /tmp) and runs only "
               "inside the test sandbox: tests/sandbox %s [ARGS...]\n",
               program_invocation_short_name, program_invocation_name);
  // Nothing of the program may run, not even its exit handlers.
  std::_Exit(2);
}

// Ahead of the program's own static initializers, so that none of them runs outside either.
__attribute__((constructor(101))) void CheckBeforeAnythingElse() { RequireTestSandbox(); }

}  // namespace
