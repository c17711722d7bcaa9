// The command line, read once at the start: every option checked before any wait or lock, so
// that a wrong one is refused before the program has done anything.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace update {

// What the command line asks of the run, in the order it asks: -o, -f, --installed-features.
struct Request {
  enum class Kind { kObject, kFeature, kInstalledFeatures };
  Kind kind;
  std::string name;  // the object ID or the feature's name; empty for kInstalledFeatures
};

// The options. `--status` runs instead of the run, with no lock and as any user;
// `--random-delay` waits before the lock is taken; `--metrics-dir` names where the run's metrics
// go after it.
struct Options {
  bool help = false;  // -h before anything wrong: no run, so nothing to record
  bool verbose = false;  // -v
  bool status = false;
  std::int64_t warning = 0;   // --warning SECONDS; 0: the default
  std::int64_t critical = 0;  // --critical SECONDS; 0: the default
  std::int64_t random_delay = 0;
  std::string metrics_dir;
  std::int64_t max_time = 0;  // --max-time SECONDS, the last one given; 0: the default
  std::vector<Request> requests;
  std::string error;  // the first option that is wrong, in one line; empty when none
};

// Reads the options from the command line and checks every one. False when one is unknown,
// lacks its value or has a bad one: `error` then says which, and nothing is printed.
bool ReadOptions(int argc, const char** argv, Options& options);

}  // namespace update
