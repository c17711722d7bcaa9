// Linked into every program of the suite that writes the system's fixed paths (/etc, /opt, /var,
// /run, /tmp): before anything of the program runs, it makes sure the program runs inside
// tests/sandbox, and otherwise ends it with a message and exit status 2, having touched nothing.
//
// tests/sandbox mounts a tmpfs over /run whose source names a random token of that sandbox alone
// ("vlk-run-<token>"), and writes /run/vlk-sandbox on it: the identity of its own mount namespace
// and the token. The program runs where the marker names the reader's mount namespace and lies
// on the /run mount that carries its token. A host has no such file. A copy of one, put into
// some other private namespace or left on a host's /run, names a namespace that is not the
// reader's; and since the kernel hands a finished namespace's identity to the next one made, one
// that does name it still lies on a /run that is not the sandbox's own.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr char kMarker[] = "/run/vlk-sandbox";
constexpr char kRunSourcePrefix[] = "vlk-run-";

// The identity of this process's mount namespace ("mnt:[N]"); empty when it cannot be read.
std::string MountNamespace() {
  char link[64];
  const ssize_t n = readlink("/proc/self/ns/mnt", link, sizeof link);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof link) return {};
  return std::string(link, static_cast<std::size_t>(n));
}

// What fd holds up to its end, or up to `limit` bytes; false on a read error or when there is
// more.
bool ReadUpTo(int fd, std::size_t limit, std::string& text) {
  char chunk[4096];
  for (;;) {
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    text.append(chunk, static_cast<std::size_t>(n));
    if (text.size() > limit) return false;
  }
}

// The sandbox's marker: "<mount namespace> <token>", and the device of the file system it is on.
struct Marker {
  std::string mount_namespace;
  std::string token;
  dev_t device = 0;
};

bool ReadMarker(Marker& marker) {
  const int fd = open(kMarker, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  struct stat st;
  std::string text;
  const bool read_all = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ReadUpTo(fd, 256, text);
  close(fd);
  if (!read_all) return false;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  const std::size_t space = text.find(' ');
  if (space == std::string::npos) return false;
  marker.mount_namespace = text.substr(0, space);
  marker.token = text.substr(space + 1);
  marker.device = st.st_dev;
  return !marker.token.empty() && marker.token.find_first_of(" \t\\") == std::string::npos;
}

// The first `count` fields of `text` from `at` on, each ended by a space or the text's end.
std::vector<std::string> Fields(const std::string& text, std::size_t at, std::size_t count) {
  std::vector<std::string> fields;
  while (fields.size() < count && at <= text.size()) {
    std::size_t end = text.find(' ', at);
    if (end == std::string::npos) end = text.size();
    fields.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  fields.resize(count);
  return fields;
}

// Whether /proc/self/mountinfo has at /run the sandbox's tmpfs: the file system the marker is on,
// mounted under the source that carries the marker's token.
bool RunIsTheSandboxMount(const Marker& marker) {
  const int fd = open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::string table;
  const bool read_all = ReadUpTo(fd, std::size_t{64} << 20, table);
  close(fd);
  if (!read_all) return false;
  const std::string device =
      std::to_string(major(marker.device)) + ":" + std::to_string(minor(marker.device));
  const std::string source = kRunSourcePrefix + marker.token;
  // A line: ID PARENT MAJOR:MINOR ROOT MOUNT-POINT OPTIONS [OPTIONAL...] - TYPE SOURCE OPTIONS
  std::size_t start = 0;
  while (start < table.size()) {
    std::size_t end = table.find('\n', start);
    if (end == std::string::npos) end = table.size();
    const std::string line = table.substr(start, end - start);
    start = end + 1;
    const std::size_t separator = line.find(" - ");
    if (separator == std::string::npos) continue;
    const std::vector<std::string> mount = Fields(line, 0, 5);
    const std::vector<std::string> file_system = Fields(line, separator + 3, 2);
    if (mount[2] == device && mount[4] == "/run" && file_system[0] == "tmpfs" &&
        file_system[1] == source) {
      return true;
    }
  }
  return false;
}

void RequireTestSandbox() {
  const std::string own = MountNamespace();
  Marker marker;
  if (!own.empty() && ReadMarker(marker) && marker.mount_namespace == own &&
      RunIsTheSandboxMount(marker)) {
    return;
  }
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
