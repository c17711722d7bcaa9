// Log lines kept back until it is known whether they may be written: what a package says of
// its objects is written only after the read of the whole package succeeded.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace update::kzo {

class DeferredLog {
 public:
  // Keeps one line of `level` (a VLKC_LOG level), formatted now as printf does.
  void Add(int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
  // Writes the lines kept, in order, and forgets them.
  void Flush();
  // Forgets the lines kept.
  void Discard() { lines_.clear(); }
  bool Empty() const { return lines_.empty(); }

 private:
  std::vector<std::pair<int, std::string>> lines_;
};

}  // namespace update::kzo
