/*
 * Spawns test children with posix_spawn, optionally with pipes on their output and input, and
 * reaps them through one waitpid path. Reap is the only place pid_ is cleared, so Running, Wait,
 * Stop and Kill all share that state. Free functions fork helper children, either at a chosen PID
 * or to run a check apart, and wait on loopback ports and files.
 */
#include "support/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <thread>

extern char** environ;

namespace test_support {

namespace {

// The test's environment with env's entries added or put in place of those of the same name.
std::vector<std::string> Environment(const std::vector<std::string>& env) {
  // Drops each inherited entry whose name env also sets, then appends env. With "PATH=/bin" in
  // env, the test's own PATH entry is skipped and "PATH=/bin" ends the list. The name is compared
  // with its '=', so "PATHX=1" leaves PATH in place.
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const std::string& add : env) replaced = replaced || add.compare(0, name.size() + 1, name + "=") == 0;
    if (!replaced) out.push_back(entry);
  }
  out.insert(out.end(), env.begin(), env.end());
  return out;
}

// Null-terminated pointers into the strings' own buffers, so the strings must outlive the array
// and must not be resized.
std::vector<char*> Pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (std::string& t : texts) out.push_back(&t[0]);
  out.push_back(nullptr);
  return out;
}

sockaddr_in Loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  return a;
}

}  // namespace

Process::Process(const std::vector<std::string>& argv, Io io, const std::vector<std::string>& env) {
  std::vector<std::string> args = argv;
  std::vector<std::string> envs = Environment(env);
  std::vector<char*> arg_ptrs = Pointers(args);
  std::vector<char*> env_ptrs = Pointers(envs);
  int out[2] = {-1, -1};
  int in[2] = {-1, -1};
  // The pipes are close-on-exec, so only the copies placed on descriptors 1 and 0 reach the child.
  // The parent keeps the read end of out and the write end of in.
  if ((io == Io::kPipeOutput || io == Io::kPipeBoth) && pipe2(out, O_CLOEXEC) != 0) return;
  if (io == Io::kPipeBoth && pipe2(in, O_CLOEXEC) != 0) {
    close(out[0]);
    close(out[1]);
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (io == Io::kDiscardOutput) posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  if (out[1] >= 0) posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  if (in[0] >= 0) posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  // arg_ptrs[0] is used as a path with no search. On failure pid_ becomes -1, so every later wait
  // or signal is skipped.
  if (posix_spawn(&pid_, arg_ptrs[0], &actions, nullptr, arg_ptrs.data(), env_ptrs.data()) != 0) {
    pid_ = -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  // Closing the parent's copies of the child's ends lets reads on out_ see end of file once the
  // child exits. It also lets the child see end of input once in_ closes.
  if (out[1] >= 0) close(out[1]);
  if (in[0] >= 0) close(in[0]);
  out_ = out[0];
  in_ = in[1];
}

Process::~Process() {
  // Input is closed first, so a child reading it can end on its own before Stop sends SIGTERM.
  CloseInput();
  if (out_ >= 0) close(out_);
  Stop();
}

std::string Process::ReadLine() {
  std::string line;
  char c = 0;
  while (out_ >= 0 && read(out_, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

void Process::CloseInput() {
  if (in_ >= 0) close(in_);
  in_ = -1;
}

Result Process::Finish() {
  CloseInput();
  Result r;
  char buf[4096];
  ssize_t n;
  while (out_ >= 0 && (n = read(out_, buf, sizeof buf)) > 0) r.out.append(buf, static_cast<size_t>(n));
  r.status = Wait();
  return r;
}

int Process::Reap(int options) {
  if (pid_ <= 0) return -1;
  int status = 0;
  const pid_t reaped = waitpid(pid_, &status, options);
  // -2 means the child is still running. Any other result means it was reaped and pid_ cleared, so
  // it is never waited for twice. A child ended by a signal gives -1.
  if (reaped == 0) return -2;  // still running
  pid_ = -1;
  return reaped > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int Process::Wait() { return Reap(0); }

bool Process::Running() { return pid_ > 0 && Reap(WNOHANG) == -2; }

void Process::Signal(int signal) {
  if (pid_ > 0) kill(pid_, signal);
}

void Process::Stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  // 250 checks 20 ms apart give about five seconds of grace before SIGKILL.
  for (int i = 0; i < 250; ++i) {
    if (Reap(WNOHANG) != -2) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  Kill();
}

void Process::Kill() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  Reap(0);
}

void KillAndReap(pid_t pid) {
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

pid_t ForkAt(pid_t pid, const std::function<void()>& child) {
  pid_t got = -1;
  for (int attempt = 0; attempt < 20 && got != pid; ++attempt) {
    if (got > 0) KillAndReap(got);
    // ns_last_pid holds the last ID handed out, so writing pid - 1 makes the next fork take pid
    // unless another process forks first.
    std::ofstream("/proc/sys/kernel/ns_last_pid") << pid - 1 << std::flush;
    got = fork();
    if (got == 0) {
      child();
      _exit(127);
    }
  }
  return got;
}

std::string InChild(const std::function<std::string()>& check) {
  int fds[2];
  if (::pipe(fds) != 0) return "no pipe";
  const pid_t pid = ::fork();
  if (pid < 0) return "no child";
  if (pid == 0) {
    ::close(fds[0]);
    const std::string failure = check();
    (void)!::write(fds[1], failure.data(), failure.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string failure;
  char buffer[512];
  ssize_t got = 0;
  while ((got = ::read(fds[0], buffer, sizeof buffer)) > 0) failure.append(buffer, size_t(got));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // If check crashes, nothing is written back, so the prefix alone tells the test that something
  // failed.
  if (!WIFEXITED(status)) return "the child did not end normally: " + failure;
  return failure;
}

int FreePort() {
  // Binding to port 0 lets the kernel choose a port, and getsockname reads the choice back. The
  // result is -1 when socket, bind or getsockname fails.
  const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = Loopback(0);
  socklen_t len = sizeof a;
  int port = -1;
  if (s >= 0 && bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  if (s >= 0) close(s);
  return port;
}

bool WaitForPort(int port, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = Loopback(port);
    // Uses a fresh socket on each try. A refused connection is retried every 50 ms until the limit
    // passes.
    const bool ok = s >= 0 && connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (s >= 0) close(s);
    if (ok) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

bool WaitForFile(const std::string& path, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (access(path.c_str(), F_OK) != 0) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace test_support
