/*
 * Helpers for scanning a results directory. They run a shell command for its output, check for
 * summary.json, and match names against a PCRE pattern. They also pick the newest subdirectory
 * named by a timestamp before a limit, and list the stems of the result files. Each directory scan
 * opens the directory, walks readdir once, and closes it through DirPtr when the scan returns.
 */
#include "tvuln.h"

#include <dirent.h>
#include <pcre.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "c_ptr.h"

namespace {

// Matches "YYYY-MM-DD HH-MM-SS" anywhere in a name, since the pattern is not anchored.
constexpr char kTimestampPattern[] = "\\d{4}-\\d{2}-\\d{2}\\ \\d{2}-\\d{2}-\\d{2}";

// pcre_free is a variable the library sets, not a function a type can name.
void FreePattern(pcre* compiled) { pcre_free(compiled); }

}  // namespace

// Returns the command's whole standard output, read in pieces of up to 127 characters, or the text
// "ERROR" when the pipe can't be opened.
std::string ExecCmd(const char* command) {
  const base::PipePtr pipe(popen(command, "r"));
  if (pipe == nullptr) return "ERROR";
  std::string output;
  char buffer[128];
  while (!feof(pipe.get())) {
    if (fgets(buffer, sizeof buffer, pipe.get()) == nullptr) {
      // A read error without the end of the stream ends the output here.
      if (ferror(pipe.get())) break;
      continue;
    }
    output += buffer;
  }
  return output;
}

bool HasSummaryJson(std::string dir) {
  const base::DirPtr listing(opendir(dir.c_str()));
  if (!listing) return false;
  while (const dirent* entry = readdir(listing.get())) {
    if (std::strcmp(entry->d_name, "summary.json") == 0) return true;
  }
  return false;
}

bool PcreMatch(const char* pattern, const char* subject) {
  if (pattern == nullptr || subject == nullptr) return false;
  const char* error = nullptr;
  int offset = 0;
  // The pattern is compiled on every call and freed when the call returns.
  const base::CPtr<pcre, FreePattern> compiled(pcre_compile(pattern, 0, &error, &offset, nullptr));
  if (compiled == nullptr) return false;
  const int result = pcre_exec(compiled.get(), nullptr, subject,
                               static_cast<int>(std::strlen(subject)), 0, 0, nullptr, 0);
  // pcre_exec gives a negative value both for no match and for errors.
  return result >= 0;
}

// Names are read as local time. For example, with the limit at noon, "2020-01-01 11-00-00" beats
// "2020-01-01 09-30-00", and "2020-01-01 12-00-00" is skipped. Because best starts at 0, a time at
// or before 0 never wins.
bool GetDirBeforeTimestamp(int64_t limit, std::string dir, std::string* result) {
  const base::DirPtr listing(opendir(dir.c_str()));
  if (!listing) return false;
  int64_t best = 0;
  while (const dirent* entry = readdir(listing.get())) {
    if (!PcreMatch(kTimestampPattern, entry->d_name)) continue;
    std::tm tm{};
    tm.tm_isdst = -1;
    if (strptime(entry->d_name, "%Y-%m-%d %H-%M-%S", &tm) == nullptr) continue;
    const int64_t when = static_cast<int64_t>(mktime(&tm));
    if (when < limit && when > best) {
      *result = entry->d_name;
      best = when;
    }
  }
  // Returns false while result is still empty; otherwise the chosen name is also printed.
  if (result->empty()) return false;
  std::printf("target dir is %s\n", result->c_str());
  return true;
}

int GetJsonFileList(std::string dir, std::set<std::string>* names) {
  const base::DirPtr listing(opendir(dir.c_str()));
  if (!listing) return 0;
  while (const dirent* entry = readdir(listing.get())) {
    const std::string name = entry->d_name;
    // Hidden names are files being written (or left behind by a writer that was stopped), never
    // the scanner's results.
    if (name[0] == '.' || name.find(".json") == std::string::npos || name == "summary.json" ||
        name == "install.json" || name == "patched.json") {
      continue;
    }
    // Keeps the stem up to the last dot: "host1.json" adds "host1". The return value is 0 even
    // when the directory can't be opened.
    names->insert(name.substr(0, name.rfind('.')));
  }
  return 0;
}

// An empty text counts as all digits.
bool is_digits(const std::string& text) {
  for (unsigned char c : text) {
    if (!std::isdigit(c)) return false;
  }
  return true;
}
