// The peers under tests/peers (Python stand-ins and programs of our own), launched one way:
// started, awaited until they listen, stopped by their id.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "support/process.h"

namespace test_support {

// argv for tests/peers/<script> run by the system's Python (which sees Debian's modules).
std::vector<std::string> PythonPeer(const std::string& script, const std::vector<std::string>& args);

class Peer : public Process {
 public:
  // ready_file: the file the peer writes once it listens (its port, or any text); empty: the peer
  // prints that text as its first line of output instead.
  Peer(const std::vector<std::string>& argv, const std::string& ready_file,
       std::chrono::milliseconds limit = std::chrono::seconds(20));

  // Whether the peer said it was ready within the limit.
  bool started() const { return !ready_.empty(); }
  // What it wrote or printed when it became ready.
  const std::string& ready_text() const { return ready_; }
  // The number at the end of that text; 0 when there is none.
  int port() const;

 private:
  std::string ready_;
};

}  // namespace test_support
