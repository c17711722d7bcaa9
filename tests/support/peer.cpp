/*
 * Starts a suite peer and waits until it reports that it is ready. The peer either prints a first
 * line on a pipe, or writes a ready file that is polled here. The port is then taken from the
 * digits at the end of that text.
 */
#include "support/peer.h"

#include <cctype>
#include <thread>

#include "support/files.h"

namespace test_support {

std::vector<std::string> PythonPeer(const std::string& script, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"/usr/bin/python3", SourceDir() + "/tests/peers/" + script};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

Peer::Peer(const std::vector<std::string>& argv, const std::string& ready_file,
           std::chrono::milliseconds limit)
    : Process(argv, ready_file.empty() ? Io::kPipeOutput : Io::kInherit) {
  if (ready_file.empty()) {
    ready_ = ReadLine();
    return;
  }
  // Polls every 10 ms while the peer runs. If the peer exits or the limit passes, ready_ stays
  // empty and started() is false.
  const auto end = std::chrono::steady_clock::now() + limit;
  while (Running()) {
    std::string text = ReadFile(ready_file);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
    if (!text.empty()) {
      ready_ = text;
      return;
    }
    if (std::chrono::steady_clock::now() >= end) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

int Peer::port() const {
  // Walks back over trailing digits. For "listening on 8123", start stops at the '8' and the port
  // is 8123. Text that ends in a non-digit gives 0.
  std::size_t start = ready_.size();
  while (start > 0 && std::isdigit(static_cast<unsigned char>(ready_[start - 1]))) --start;
  return start < ready_.size() ? std::stoi(ready_.substr(start)) : 0;
}

}  // namespace test_support
