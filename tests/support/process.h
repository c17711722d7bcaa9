// Child processes of a test, stopped by their id, and loopback ports.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace test_support {

struct Result {
  int status = -1;  // exit status, or -1 when it did not exit normally
  std::string out;
};

// A child process running argv (argv[0] a path, no search), reaped before it is destroyed.
class Process {
 public:
  enum class Io {
    kInherit,        // the test's own standard input and output
    kDiscardOutput,  // what it prints is no part of the test's output
    kPipeOutput,     // its output on a pipe: ReadLine, Finish
    kPipeBoth,       // and its input on a pipe: CloseInput
  };
  // env: "NAME=value" entries added to (or replacing those of) the test's environment.
  explicit Process(const std::vector<std::string>& argv, Io io = Io::kInherit,
                   const std::vector<std::string>& env = {});
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  // Started and not ended yet (one that ended is reaped here).
  bool Running();

  // One line of its output without the newline; empty at its end.
  std::string ReadLine();
  void CloseInput();
  // Closes its input, reads the rest of its output and waits for it.
  Result Finish();
  // Waits for it to end on its own; its exit status, or -1.
  int Wait();

  // Sends a signal without waiting (so that several can end side by side).
  void Signal(int signal);
  // SIGTERM, a grace for it to end, then SIGKILL; reaps it.
  void Stop();
  // SIGKILL at once; reaps it.
  void Kill();

 private:
  int Reap(int options);

  pid_t pid_ = -1;
  int out_ = -1;
  int in_ = -1;
};

// SIGKILL to a child the test forked itself, then reaps it.
void KillAndReap(pid_t pid);

// Forks a child that takes `pid`, an ID just freed, in the sandbox's own PID namespace, whose next
// ID a write to ns_last_pid chooses, and runs `child` there (ending with 127 should it return).
// Another process may take the ID first: up to 20 tries, each child at another ID killed and
// reaped but the last. Returns the child's ID, `pid` when a try got it (the caller reaps it).
pid_t ForkAt(pid_t pid, const std::function<void()>& child);

// Runs check in a forked child; what it returns (empty when all is well) comes back here, with
// a word of its own when the child did not end normally.
std::string InChild(const std::function<std::string()>& check);

// A loopback port free right now: bound once here, then released for a peer to take.
int FreePort();
// Waits until something accepts connections on 127.0.0.1:port.
bool WaitForPort(int port, std::chrono::milliseconds limit = std::chrono::seconds(20));
// Waits until path exists.
bool WaitForFile(const std::string& path, std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace test_support
