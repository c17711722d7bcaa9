// A second process for the base library's tests: base_helper [as-user UID] COMMAND [ARGS...]
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "c_ptr.h"
#include "one_instance.h"
#include "strlcpy.h"
#include "user_runtime.h"
#include "vlkc_dirs.h"
#include "vlkc_log.h"
#include "vlkc_shm.h"

namespace {

// Holds on until the test closes our standard input.
void WaitForInputEnd() {
  char c;
  while (read(0, &c, 1) > 0) {
  }
}

void PrintAndFlush(const std::string& line) {
  printf("%s\n", line.c_str());
  fflush(stdout);
}

int Command(int argc, char** argv) {
  const std::string cmd = argc > 0 ? argv[0] : "";
  if (cmd == "lock" && argc >= 2) {
    if (argc >= 3) {
      vlkc_set_full_log_file(argv[2]);
      vlkc_set_log_module(16);
    }
    only_one_instance(argv[1]);
    PrintAndFlush("locked");
    WaitForInputEnd();
    return 0;
  }
  // The lock's returning form: its result, with errno where it tells why; a held lock is kept.
  if (cmd == "take" && argc >= 2) {
    const int taken = one_instance_take(argv[1]);
    const int err = errno;
    const bool told = taken == ONE_INSTANCE_NO_FILE || taken == ONE_INSTANCE_NO_PID;
    PrintAndFlush(std::to_string(taken) + (told ? " " + std::to_string(err) : ""));
    if (taken == 0) WaitForInputEnd();
    return 0;
  }
  // Another start's file opened first; locked once the test closes our input, then held until
  // we are killed: the start that takes the lock between a question and a lock.
  if (cmd == "lock-on-cue" && argc >= 2) {
    const int fd = open(argv[1], O_RDWR | O_CLOEXEC);
    if (fd < 0) return 2;
    PrintAndFlush("open");
    WaitForInputEnd();
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    if (fcntl(fd, F_SETLK, &lock) != 0) return 3;
    PrintAndFlush("locked");
    for (;;) pause();
  }
  // What only_one_instance says before it ends on a result of the returning form; then goes on.
  if (cmd == "say" && argc >= 4) {
    vlkc_set_full_log_file(argv[3]);
    vlkc_set_log_module(16);
    one_instance_say(atoi(argv[1]), atoi(argv[2]));
    PrintAndFlush("returned");
    return 0;
  }
  // The lock's refusal said, as a program that ends on its own says it; then goes on.
  if (cmd == "say-refused" && argc >= 2) {
    vlkc_set_full_log_file(argv[1]);
    vlkc_set_log_module(16);
    one_instance_say_refused();
    PrintAndFlush("returned");
    return 0;
  }
  if (cmd == "lock-twice" && argc >= 2) {
    only_one_instance(argv[1]);
    PrintAndFlush(std::to_string(one_instance_running(argv[1])));
    only_one_instance(argv[1]);
    PrintAndFlush("locked");
    WaitForInputEnd();
    return 0;
  }
  // Holds a read lock on a file it may open, as any user who can read it can; "hidden" first
  // makes this process non-dumpable, which shows its /proc entry as root's.
  if (cmd == "read-lock" && argc >= 2) {
    if (argc >= 3 && strcmp(argv[2], "hidden") == 0 && prctl(PR_SET_DUMPABLE, 0) != 0) return 2;
    const int fd = open(argv[1], O_RDONLY | O_CLOEXEC);
    struct flock lock = {};
    lock.l_type = F_RDLCK;
    lock.l_whence = SEEK_SET;
    if (fd < 0 || fcntl(fd, F_SETLK, &lock) != 0) return 3;
    PrintAndFlush("held");
    WaitForInputEnd();
    return 0;
  }
  if (cmd == "shm-read") {
    vlkc_shm_t* shm = vlkc_get_shm();
    PrintAndFlush(shm == nullptr ? "null" : std::string("peer=") + shm->peer_ip);
    PrintAndFlush("level=" + std::to_string(vlkc_get_log_level()));
    return 0;
  }
  if (cmd == "shm-write-public" && argc >= 2) {
    vlkc_shm_t* shm = vlkc_get_shm();
    if (shm == nullptr) return 2;
    strlcpy(shm->public_ip, argv[1], sizeof shm->public_ip);
    return vlkc_sync_shm(shm) == 0 ? 0 : 3;
  }
  if (cmd == "log" && argc >= 2) {
    vlkc_set_full_log_file(argv[1]);
    vlkc_set_log_module(16);
    vlkc_write_logv("", VLKC_LOG_DEBUG, "update/src/client_util.cpp", "Report", 182,
                    "Update progress: %d%%", 50);
    return 0;
  }
  // The update program's log set-up, then count lines.
  if (cmd == "log-root" && argc >= 2) {
    vlkc_set_root_log_file("update.log");
    vlkc_set_log_module(16);
    const int count = atoi(argv[1]);
    for (int i = 1; i <= count; ++i) vlkc_write_logv("", VLKC_LOG_INFO, __FILE__, __func__, 9, "line %d", i);
    if (*vlkc_get_log_dir_aside() != '\0') PrintAndFlush(std::string("aside ") + vlkc_get_log_dir_aside());
    return 0;
  }
  // A line, then every descriptor taken, then `count` lines more.
  if (cmd == "log-crowded" && argc >= 3) {
    vlkc_set_full_log_file(argv[1]);
    vlkc_set_log_module(16);
    vlkc_write_logv("", VLKC_LOG_INFO, __FILE__, __func__, 11, "before");
    std::vector<int> taken;
    for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken.push_back(fd);
    if (errno != EMFILE) return 2;
    const int count = atoi(argv[2]);
    for (int i = 1; i <= count; ++i) {
      vlkc_write_logv("", VLKC_LOG_INFO, __FILE__, __func__, 12, "crowded %d", i);
    }
    for (int fd : taken) close(fd);
    return 0;
  }
  // A line, then a file size limit that the log has reached, then two lines more.
  if (cmd == "log-full" && argc >= 2) {
    vlkc_set_full_log_file(argv[1]);
    vlkc_set_log_module(16);
    vlkc_write_logv("", VLKC_LOG_INFO, __FILE__, __func__, 13, "fits");
    struct stat st;
    if (stat(argv[1], &st) != 0) return 2;
    const struct rlimit limit = {static_cast<rlim_t>(st.st_size), RLIM_INFINITY};
    if (signal(SIGXFSZ, SIG_IGN) == SIG_ERR || setrlimit(RLIMIT_FSIZE, &limit) != 0) return 3;
    vlkc_write_logv("", VLKC_LOG_INFO, __FILE__, __func__, 14, "too much");
    vlkc_write_logv("", VLKC_LOG_INFO, __FILE__, __func__, 15, "too much again");
    return 0;
  }
  if (cmd == "log-default") {
    vlkc_set_log_module(16);
    vlkc_write_logv("", VLKC_LOG_INFO, __FILE__, __func__, 7, "default");
    PrintAndFlush(vlkc_get_log_file());
    return 0;
  }
  if (cmd == "setup-dirs") {
    PrintAndFlush(std::to_string(vlkc_setup_directories()));
    return 0;
  }
  if (cmd == "runtime-dir") {
    const base::CPtr<char, free> dir(vlkc_get_user_runtime_dir());
    PrintAndFlush(dir != nullptr ? dir.get() : "null");
    return 0;
  }
  fprintf(stderr, "base_helper: unknown command %s\n", cmd.c_str());
  return 64;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && strcmp(argv[1], "as-user") == 0) {
    const uid_t uid = static_cast<uid_t>(strtoul(argv[2], nullptr, 10));
    if (setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 ||
        setresuid(uid, uid, uid) != 0) {
      perror("base_helper: cannot change user");
      return 65;
    }
    return Command(argc - 3, argv + 3);
  }
  return Command(argc - 1, argv + 1);
}
