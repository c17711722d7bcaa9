#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "argv.h"
#include "c_ptr.h"
#include "popen3.h"
#include "process_util.h"

namespace {

std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof(buf))) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

int open_fds() {
  int n = 0;
  const base::DirPtr d(opendir("/proc/self/fd"));
  while (dirent* e = readdir(d.get()))
    if (e->d_name[0] != '.') ++n;
  return n - 1;  // the directory's own descriptor
}

using extras::Argv;

TEST(Popen3, ThreeStreamsAreSeparatePipes) {
  Argv argv({"sh", "-c", "read line; echo \"out:$line\"; echo err >&2; exit 3"});
  int fds[3] = {-1, -1, -1};
  pid_t pid = popen3(fds, "sh", argv.get());  // found on PATH
  ASSERT_GT(pid, 0);
  ASSERT_EQ(write(fds[0], "hello\n", 6), 6);
  EXPECT_EQ(read_all(fds[1]), "out:hello\n");
  EXPECT_EQ(read_all(fds[2]), "err\n");
  EXPECT_EQ(pclose3(pid, fds), 3 << 8);
  for (int fd : fds) EXPECT_EQ(fd, -1);
}

TEST(Popen3, MissingProgramEndsChildWithStatusOne) {
  Argv argv({"no-such-program-anywhere"});
  int fds[3];
  const int before = open_fds();
  pid_t pid = popen3(fds, "no-such-program-anywhere", argv.get());
  ASSERT_GT(pid, 0);
  EXPECT_EQ(pclose3(pid, fds), 256);
  EXPECT_EQ(open_fds(), before);
}

// The parent's ends must not stay open in another child: closing the first child's input has to
// end it while a second child still runs.
TEST(Popen3, ParentEndsAreNotInheritedByLaterChildren) {
  Argv cat({"cat"});
  Argv sleeper({"sleep", "30"});
  int first[3], second[3];
  pid_t a = popen3(first, "cat", cat.get());
  ASSERT_GT(a, 0);
  pid_t b = popen3(second, "sleep", sleeper.get());
  ASSERT_GT(b, 0);
  for (int k = 0; k < 3; ++k) EXPECT_NE(fcntl(first[k], F_GETFD) & FD_CLOEXEC, 0);
  close(first[0]);
  first[0] = -1;
  pollfd p{first[1], POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 5000), 1) << "cat still sees an open input";
  EXPECT_EQ(read_all(first[1]), "");
  EXPECT_EQ(pclose3(a, first), 0);
  kill(b, SIGKILL);
  int status = pclose3(b, second);
  EXPECT_TRUE(WIFSIGNALED(status));
}

// The helper child ended on its own with status 0 (its other codes name the step that failed).
void ExpectCleanExit(pid_t helper) {
  int status = 0;
  ASSERT_EQ(waitpid(helper, &status, 0), helper);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A parent that runs with its standard input and output closed hands out those numbers for the
// pipes themselves; the child must still get each stream in its place.
TEST(Popen3, WorksWhenParentHasStandardDescriptorsClosed) {
  pid_t helper = fork();
  if (helper == 0) {
    close(0);
    close(1);
    Argv argv({"sh", "-c", "read x; echo \"[$x]\"; echo e >&2"});
    int fds[3];
    pid_t pid = popen3(fds, "/bin/sh", argv.get());
    if (pid <= 0) _exit(10);
    if (write(fds[0], "in\n", 3) != 3) _exit(11);
    close(fds[0]);
    fds[0] = -1;
    if (read_all(fds[1]) != "[in]\n") _exit(12);
    if (read_all(fds[2]) != "e\n") _exit(13);
    _exit(pclose3(pid, fds) == 0 ? 0 : 14);
  }
  ExpectCleanExit(helper);
}

TEST(Popen3, FailuresLeaveNoDescriptor) {
  int fds[3] = {-1, -1, -1};
  const int before = open_fds();
  EXPECT_EQ(popen3(fds, nullptr, nullptr), -1);
  Argv ok({"true"});
  EXPECT_EQ(popen3(nullptr, "true", ok.get()), -1);

  // A vector with no closing null within the bound is refused before anything starts.
  std::vector<std::string> many(base::kMaxProcessArgv, "x");
  Argv huge(many);
  EXPECT_EQ(popen3(fds, "true", huge.get()), -1);
  many.pop_back();
  Argv largest(many);
  pid_t pid = popen3(fds, "true", largest.get());
  ASSERT_GT(pid, 0);
  EXPECT_EQ(pclose3(pid, fds), 0);
  EXPECT_EQ(open_fds(), before);

  // The third pipe cannot be made: the first two are closed again.
  pid_t helper = fork();
  if (helper == 0) {
    // Only the standard descriptors stay, so new ones are numbered from 3 and a limit of 7
    // leaves room for exactly two pipes.
    for (int fd = 3; fd < 1024; ++fd) close(fd);
    const int now = open_fds();
    if (now != 3) _exit(20);
    rlimit lim{7, 7};
    if (setrlimit(RLIMIT_NOFILE, &lim) != 0) _exit(21);
    int f[3];
    Argv t({"true"});
    if (popen3(f, "true", t.get()) != -1) _exit(22);
    _exit(open_fds() == now ? 0 : 23);
  }
  ExpectCleanExit(helper);
}

TEST(Pclose3, RefusesIdsThatNameNoSingleChild) {
  int fds[3] = {-1, -1, -1};
  EXPECT_EQ(pclose3(0, fds), -1);
  EXPECT_EQ(pclose3(-1, fds), -1);
  // Not a child of ours.
  EXPECT_EQ(pclose3(1, fds), -1);
}

}  // namespace
