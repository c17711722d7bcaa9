#include "proc_find.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "c_ptr.h"
#include "process_util.h"

namespace {

// A process that ignores SIGTERM would be found again for ever: the stop gives up after this
// many searches, pausing between them so that signalled processes can end.
constexpr int kKillRounds = 50;
constexpr useconds_t kKillPauseUs = 20 * 1000;

struct Match {
  const char* name;
  int uid;             // -1: any owner
  bool exact;
  const char* env;     // non-null: a suffix match also needs this environment entry
};

bool word_matches(const char* word, const Match& m) {
  if (m.exact) return std::strcmp(word, m.name) == 0;
  const size_t wlen = std::strlen(word), nlen = std::strlen(m.name);
  return wlen > nlen && std::memcmp(word + wlen - nlen, m.name, nlen) == 0;
}

bool process_matches(long pid, const Match& m) {
  char path[512];
  if (m.uid != -1) {
    std::snprintf(path, sizeof(path), "/proc/%ld", pid);
    struct stat st;
    if (stat(path, &st) != 0 || st.st_uid != static_cast<uid_t>(m.uid)) return false;
  }
  std::snprintf(path, sizeof(path), "/proc/%ld/cmdline", pid);
  base::FilePtr f(std::fopen(path, "re"));
  if (!f) return false;
  // The arguments are separated by zero bytes, so the text read ends within the first one.
  char line[512] = {};
  if (std::fgets(line, sizeof(line), f.get()) == nullptr) return false;
  char* save = nullptr;
  const char* word = strtok_r(line, " ", &save);
  if (word == nullptr || !word_matches(word, m)) return false;
  if (m.exact || m.env == nullptr) return true;
  return !base::GetProcessEnv(static_cast<int>(pid), m.env).empty();
}

// Calls `found` with each matching process in /proc's order until it answers true. False when
// /proc cannot be read.
template <class Found>
bool walk(const Match& m, Found found) {
  base::DirPtr proc(opendir("/proc"));
  if (!proc) {
    std::perror("can't open /proc");
    return false;
  }
  while (dirent* e = readdir(proc.get())) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (e->d_name[0] == '\0' || *end != '\0') continue;
    if (process_matches(pid, m) && found(static_cast<pid_t>(pid))) break;
  }
  return true;
}

pid_t first_match(const Match& m) {
  if (m.name == nullptr) return -1;
  pid_t result = -1;
  walk(m, [&result](pid_t pid) {
    result = pid;
    return true;
  });
  return result;
}

}  // namespace

pid_t proc_find(const char* name, int exact) {
  return first_match(Match{name, -1, exact != 0, nullptr});
}

pid_t proc_find_env(const char* name, int uid, int exact, const char* env_name) {
  // Without a variable name every environment qualifies.
  return first_match(Match{name, uid, exact != 0, env_name != nullptr ? env_name : ""});
}

namespace base {

void killAllProcess(const char* name) {
  if (name == nullptr) return;
  const Match m{name, -1, true, nullptr};
  for (int round = 0; round < kKillRounds; ++round) {
    if (round > 0) usleep(kKillPauseUs);
    // Every match of a round is signalled, so one process that ignores SIGTERM does not shield
    // the others from the search.
    std::vector<pid_t> found;
    if (!walk(m, [&found](pid_t pid) {
          found.push_back(pid);
          return false;
        }))
      return;
    if (found.empty()) return;
    for (pid_t pid : found) (void)kill(pid, SIGTERM);
  }
}

}  // namespace base
