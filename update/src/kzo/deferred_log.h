// Log lines kept back until it is known whether they may be written: what a package says of
// its objects is written only after the read of the whole package succeeded.
#pragma once

#include <string>
#include <vector>

namespace update::kzo {

class DeferredLog {
 public:
  // Keeps one line of `level` (a VLKC_LOG level), formatted now as printf does, with the source
  // file, function and line it is written from (KZO_LOG_LATER fills them in).
  void Add(const char* source, const char* function, int line, int level, const char* format,
           ...) __attribute__((format(printf, 6, 7)));
  // Writes the lines kept, in order, and forgets them.
  void Flush();
  // Forgets the lines kept.
  void Discard() { lines_.clear(); }
  bool Empty() const { return lines_.empty(); }

 private:
  struct Line {
    const char* source;
    const char* function;
    int line;
    int level;
    std::string text;
  };
  std::vector<Line> lines_;
};

}  // namespace update::kzo

// Keeps a line in `log` as VLKC_LOG would write it here, for DeferredLog::Flush to write later.
#define KZO_LOG_LATER(log, level, ...) (log).Add(__FILE__, __func__, __LINE__, (level), __VA_ARGS__)
