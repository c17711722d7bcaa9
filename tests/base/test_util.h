// Helpers shared by the base library's tests.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/process.h"

namespace testutil {

using test_support::Exists;
using test_support::ModeOf;
using test_support::ReadFile;
using test_support::Result;
using test_support::WriteFile;

// Sets the umask for a scope.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(umask(mask)) {}
  ~ScopedUmask() { umask(old_); }

 private:
  mode_t old_;
};

// A child process running argv with its standard input and output on pipes.
class Child : public test_support::Process {
 public:
  explicit Child(const std::vector<std::string>& argv, const std::vector<std::string>& env = {})
      : Process(argv, Io::kPipeBoth, env) {}
};

inline Result Run(const std::vector<std::string>& argv, const std::vector<std::string>& env = {}) {
  Child child(argv, env);
  return child.Finish();
}

}  // namespace testutil
