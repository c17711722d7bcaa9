#include "support/engine_fixture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>


namespace test_support {

namespace {

std::vector<std::string> ReadLines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace

std::string Standin(const std::string& name) {
  return BinaryDir() + "/standins/" + name;
}

Trace::Trace() : path_("/tmp/standin-trace." + std::to_string(getpid())) {
  Clear();
  setenv("VLK_STANDIN_TRACE", path_.c_str(), 1);
}

Trace::~Trace() {
  unsetenv("VLK_STANDIN_TRACE");
  std::remove(path_.c_str());
}

std::vector<std::string> Trace::Lines() const { return ReadLines(path_); }

void Trace::Clear() const { std::ofstream(path_, std::ios::trunc); }

std::string AvSignature(unsigned major, unsigned minor, const std::string& body) {
  char header[32];
  // Zero-pads each part to five digits: 3 and 7 give "VLKAVSIG 00003.00007\n".
  std::snprintf(header, sizeof header, "VLKAVSIG %05u.%05u\n", major, minor);
  return header + body;
}

std::string AvDelta(unsigned from_major, unsigned from_minor, unsigned to_major, unsigned to_minor,
                    const std::string& payload) {
  char header[48];
  std::snprintf(header, sizeof header, "VLKAVDELTA %05u.%05u>%05u.%05u\n", from_major, from_minor,
                to_major, to_minor);
  return header + payload;
}

std::string VcmSignature(unsigned major, unsigned minor, const std::string& body) {
  // Unpadded, unlike the antivirus headers: 2 and 10 give "VLKVCMSIG 2.10\n".
  return "VLKVCMSIG " + std::to_string(major) + "." + std::to_string(minor) + "\n" + body;
}

}  // namespace test_support

#include <dlfcn.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "c_ptr.h"
#include "support/process.h"

namespace test_support {

void InstallStandin(const std::string& name, const std::string& target) {
  // Removing the target first lets copy_file succeed where a file already stands, since by default
  // it fails on an existing target.
  std::filesystem::remove(target);
  if (name.empty()) return;
  std::filesystem::create_directories(std::filesystem::path(target).parent_path());
  std::filesystem::copy_file(Standin(name), target);
}

NoexecTmp::NoexecTmp() : ok_(mount(nullptr, "/tmp", nullptr, MS_REMOUNT | MS_NOEXEC, nullptr) == 0) {}

NoexecTmp::~NoexecTmp() {
  if (ok_) mount(nullptr, "/tmp", nullptr, MS_REMOUNT, nullptr);
}

std::string LoaderReason(const std::string& path, int flags) {
  if (const base::CPtr<void, dlclose> handle{dlopen(path.c_str(), flags)}) return std::string();
  const char* reason = dlerror();
  return reason != nullptr ? reason : "";
}

Monitor::Monitor(bool ignore_term, int at) {
  const std::string ready = "/tmp/vmon-ready." + std::to_string(getpid()) + "." +
                            std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
  const auto run = [&] {
    if (ignore_term) {
      execl("/opt/velkarin/vmon", "vmon", "--ignore-term", ready.c_str(), (char*)nullptr);
    } else {
      execl("/opt/velkarin/vmon", "vmon", ready.c_str(), (char*)nullptr);
    }
    // Reached only when exec fails; _exit ends the child without running the test program's exit
    // handlers.
    _exit(127);
  };
  if (at > 0) {
    pid_ = ForkAt(at, run);
  } else {
    pid_ = fork();
    if (pid_ == 0) run();
  }
  // Polls up to 500 times at 10 ms intervals, five seconds in all, and stops as soon as vmon has
  // created the ready file.
  for (int i = 0; i < 500 && !Exists(ready); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::remove(ready.c_str());
}

Monitor::~Monitor() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

bool Monitor::Running() const {
  std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
  std::string pid, comm, state;
  if (!(stat >> pid >> comm >> state)) return false;
  // The third field of /proc/<pid>/stat is the state; Z and X count as ended, and a missing file
  // gives false.
  return state != "Z" && state != "X";
}

bool Monitor::Ends() const {
  for (int i = 0; i < 500 && Running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return !Running();
}

}  // namespace test_support
