/*
 * Reads what /proc publishes about running processes and starts programs with fork and exec,
 * optionally under another user's group and id. It also looks up users, waits for a logged-in
 * user, and asks the scanner over a nanomsg request socket whether an on-demand scan runs.
 * CreateProcess splits its argument text in place into a vector of at most kMaxProcessArgv entries
 * before forking, and does every name lookup in the parent. The /proc readers answer an empty
 * string or vector when a file cannot be read.
 */
#include "process_util.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <nanomsg/nn.h>
#include <nanomsg/reqrep.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

#include "c_ptr.h"
#include "exec_util.h"
#include "nn_open.h"
#include "string_util.h"

namespace base {

namespace {

constexpr char kScannerEndpoint[] = "ipc:///var/run/velkarin/c3a7f0e1d9b24c86a05e7d3b19f2c64a.ipc";
constexpr int kScanQueryTimeoutMs = 2000;
constexpr size_t kUtmpRecord = 384;
constexpr size_t kUtmpUserOffset = 44;
constexpr size_t kUtmpUserSize = 32;
constexpr short kUserProcess = 7;

// Owns a request socket and closes it when the scope ends; a negative handle means opening failed,
// and then nothing is closed.
class NnSocket {
 public:
  NnSocket() : s_(nn_open_socket(AF_SP, NN_REQ)) {}
  ~NnSocket() {
    if (s_ >= 0) nn_close(s_);
  }
  NnSocket(const NnSocket&) = delete;
  NnSocket& operator=(const NnSocket&) = delete;
  int get() const { return s_; }

 private:
  int s_;
};

std::string proc_path(int pid, const char* leaf) {
  return "/proc/" + std::to_string(pid) + "/" + leaf;
}

// Reads the file whole as bytes; `ok` tells whether it opened, and an empty string comes back when
// it did not.
std::string read_whole(const std::string& path, bool& ok) {
  std::ifstream in(path, std::ios::binary);
  ok = static_cast<bool>(in);
  if (!ok) return {};
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Splits in place: quote characters are dropped, blanks outside quotes end an argument; the
// two kinds of quote toggle independently. Returns false when the vector would overflow.
bool split_arguments(char* text, std::vector<char*>& argv) {
  // Example: the text a 'b c'"d" gives two arguments, a and b cd, because the blank inside quotes
  // is kept and the quote characters vanish. Writing at `out` never gets ahead of reading, since
  // each input byte yields at most one output byte.
  bool in_single = false, in_double = false, at_start = true;
  char* out = text;
  for (const char* in = text; *in != '\0'; ++in) {
    const char c = *in;
    if (c == '\'') {
      in_single = !in_single;
      continue;
    }
    if (c == '"') {
      in_double = !in_double;
      continue;
    }
    if (!in_single && !in_double && (c == '\t' || c == '\n' || c == ' ')) {
      *out++ = '\0';
      at_start = true;
      continue;
    }
    // An argument starts only at a kept character, so runs of blanks or an empty pair of quotes
    // make no empty arguments.
    if (at_start) {
      // argv already holds the program path, so at most 1022 arguments fit here; with the path and
      // the closing null that makes the 1024 of kMaxProcessArgv.
      if (argv.size() >= static_cast<size_t>(kMaxProcessArgv - 1)) return false;
      argv.push_back(out);
      at_start = false;
    }
    *out++ = c;
  }
  *out = '\0';
  return true;
}

}  // namespace

void do_setuid() {
  if (seteuid(0) != 0) std::fputs("Couldn't set uid.\n", stderr);
}

// Unlike do_setuid, a failure here ends the process, with seteuid's return value passed to exit.
void undo_setuid() {
  int rc = seteuid(0);
  if (rc != 0) {
    std::fputs("Couldn't set uid.\n", stderr);
    std::exit(rc);
  }
}

// Answers (uid_t)-1 for a null name, an unknown user, a failed lookup, or a buffer size the system
// does not report.
uid_t name_to_uid(const char* name) {
  const uid_t none = static_cast<uid_t>(-1);
  if (name == nullptr) return none;
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  if (size <= 0) return none;
  std::vector<char> buf(static_cast<size_t>(size));
  passwd entry{};
  passwd* found = nullptr;
  if (getpwnam_r(name, &entry, buf.data(), buf.size(), &found) != 0 || found == nullptr)
    return none;
  return entry.pw_uid;
}

// The parent gets the child's id, or -1 when the path is null, the arguments overflow the vector
// or fork fails; a child whose exec fails ends with status 1.
int CreateProcess(bool as_user, const char* user, const char* path, const char* args) {
  if (path == nullptr) return -1;
  std::vector<char> copy;
  std::vector<char*> argv{const_cast<char*>(path)};
  if (args != nullptr) {
    copy.assign(std::strlen(args) + 1, '\0');
    std::memcpy(copy.data(), args, copy.size() - 1);
    // An argument text the vector cannot hold is refused before anything starts.
    if (!split_arguments(copy.data(), argv)) return -1;
  }
  argv.push_back(nullptr);

  // Looked up before forking: the child of a threaded process may only make plain system calls.
  const bool switch_user = as_user && user != nullptr;
  bool have_group = false;
  gid_t gid = 0;
  uid_t uid = static_cast<uid_t>(-1);
  if (switch_user) {
    // The group used is the one named like the user; without such a group the group id is left
    // unchanged, though supplementary groups are still dropped.
    if (const group* g = getgrnam(user)) {
      have_group = true;
      gid = g->gr_gid;
    }
    uid = name_to_uid(user);
  }

  pid_t pid = fork();
  // Parent side: a fork failure gives -1, and then no child exists.
  if (pid != 0) return pid < 0 ? -1 : pid;

  if (switch_user) {
    // A child meant to run as a user must never go on as root: any failed step ends it.
    if (setgroups(0, nullptr) != 0) {
      std::fprintf(stderr, "setgroups() failed in CreateProcess [%d]", errno);
      _exit(1);
    }
    if (have_group && setgid(gid) != 0) {
      std::fprintf(stderr, "setgid() failed in CreateProcess [%d]", errno);
      _exit(1);
    }
    if (setuid(uid) != 0) {
      std::fprintf(stderr, "setuid() failed in CreateProcess [%d]", errno);
      _exit(1);
    }
  }
  // execvp searches PATH when the path has no slash; it returns only on failure.
  execvp(path, argv.data());
  _exit(1);
}

// Scans the zero-separated entries and answers the first non-empty one that begins with `name`,
// whole as NAME=value. The test is a prefix, so the name HOME would also match an earlier entry
// HOMEDIR=x, and an empty name matches the first entry.
std::string GetProcessEnv(int pid, const std::string& name) {
  FilePtr f(std::fopen(StringPrintf("/proc/%d/environ", pid).c_str(), "rbe"));
  if (!f) return {};
  std::string entry;
  for (int c; (c = std::fgetc(f.get())) != EOF;) {
    if (c != '\0') {
      entry.push_back(static_cast<char>(c));
      continue;
    }
    // Another process's environment is handed to the caller only, never printed.
    if (!entry.empty() && entry.compare(0, name.size(), name) == 0) return entry;
    entry.clear();
  }
  return {};
}

// readlink does not end the text with a zero byte, so its returned length bounds the string; a
// target longer than 511 bytes comes back cut short.
std::string GetPIDExecutable(int pid) {
  char target[512] = {};
  ssize_t n = readlink(proc_path(pid, "exe").c_str(), target, sizeof(target) - 1);
  return n < 0 ? std::string() : std::string(target, static_cast<size_t>(n));
}

// The arguments keep their zero-byte separators.
std::string GetPIDCommand(int pid) {
  bool ok = false;
  return read_whole(proc_path(pid, "cmdline"), ok);
}

std::string GetPIDComm(int pid) {
  bool ok = false;
  std::string comm = read_whole(proc_path(pid, "comm"), ok);
  if (!comm.empty() && comm.back() == '\n') comm.pop_back();
  return comm;
}

// Skips /proc entries that are not wholly digits, such as self, and those whose exe link cannot be
// read; it keeps the ids whose link target equals `path` exactly.
std::vector<int> GetAllPIDs(const std::string& path) {
  std::vector<int> pids;
  DirPtr proc(opendir("/proc"));
  if (!proc) return pids;
  while (dirent* e = readdir(proc.get())) {
    if (e->d_name[0] == '\0') continue;
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (*end != '\0') continue;
    char target[4096] = {};
    if (readlink((std::string("/proc/") + e->d_name + "/exe").c_str(), target, sizeof(target) - 1) < 0)
      continue;
    if (path == target) pids.push_back(static_cast<int>(pid));
  }
  return pids;
}

// Blocks, rescanning every two seconds, until a record of type kUserProcess has a user other than
// (unknown); answers false only when the file cannot be opened. A short record at the end is not
// read, and the user field is cut at its first zero byte or at 32 bytes.
bool WaitForLoginUser(std::string& user) {
  for (;;) {
    FilePtr f(std::fopen("/var/run/utmp", "rbe"));
    if (!f) return false;
    unsigned char record[kUtmpRecord];
    while (std::fread(record, 1, sizeof(record), f.get()) == sizeof(record)) {
      short type;
      std::memcpy(&type, record, sizeof(type));
      if (type != kUserProcess) continue;
      const char* field = reinterpret_cast<const char*>(record + kUtmpUserOffset);
      std::string name(field, strnlen(field, kUtmpUserSize));
      if (name == "(unknown)") continue;
      user = name;
      return true;
    }
    // Closed before sleeping so that each pass reads the file afresh.
    f.reset();
    sleep(2);
  }
}

// argv[0] must be a path, as execv does not search PATH; after a failed chdir the program still
// runs, in the inherited directory. Answers -1 when fork or the wait fails, 0 without waiting or
// when the child died by a signal, and otherwise the raw wait status.
int runCmd(const char* dir, char* const argv[], bool wait_child) {
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    if (chdir(dir) != 0) std::fprintf(stderr, "chdir() failed while running %s [%d]", argv[0], errno);
    execv(argv[0], argv);
    _exit(1);
  }
  if (!wait_child) return 0;
  // Only our own child: another child of the caller is not ours to reap, and a signal that
  // interrupts the wait must not leave this one behind as a zombie.
  int status = 0;
  if (!base::wait_child(pid, status)) return -1;
  if (WIFSIGNALED(status)) return 0;
  std::printf("Child exited with status: %d\n", WEXITSTATUS(status));
  std::fflush(stdout);
  return status;
}

// False on any socket, connect, send or receive failure, including a 2-second timeout in either
// direction. True when the reply, compared over at most its first 10 bytes, matches AvRunning
// followed by a zero byte.
bool IsOnDemandScanRunning() {
  NnSocket sock;
  if (sock.get() < 0) return false;
  const int timeout = kScanQueryTimeoutMs;
  if (nn_setsockopt(sock.get(), NN_SOL_SOCKET, NN_SNDTIMEO, &timeout, sizeof(timeout)) < 0 ||
      nn_setsockopt(sock.get(), NN_SOL_SOCKET, NN_RCVTIMEO, &timeout, sizeof(timeout)) < 0 ||
      nn_connect(sock.get(), kScannerEndpoint) < 0)
    return false;
  static const char request[] = "{\"command\":\"IsAvRunning\"}";
  static_assert(sizeof(request) == 26, "25 characters and a zero byte");
  // The request is sent with its terminating zero byte.
  if (nn_send(sock.get(), request, sizeof(request), 0) < 0) return false;
  void* raw = nullptr;
  int n = nn_recv(sock.get(), &raw, NN_MSG, 0);
  if (n < 0) return false;
  // The received message belongs to nanomsg and is released with nn_freemsg when the scope ends.
  CPtr<void, nn_freemsg> answer(raw);
  static const char running[10] = {'A', 'v', 'R', 'u', 'n', 'n', 'i', 'n', 'g', '\0'};
  const size_t len = n < 10 ? static_cast<size_t>(n) : 10;
  return std::memcmp(answer.get(), running, len) == 0;
}

}  // namespace base
