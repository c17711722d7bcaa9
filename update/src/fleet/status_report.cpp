/*
 * Reads the status record, judges it by the age of its last success against a warning and a
 * critical age, and prints it in plain words, returning the verdict as the exit code. Report
 * drives the rest: Read, then Judge and Describe with one `now`, so the verdict, the ages and the
 * performance data all agree. Every text taken from the record passes through Shown before it
 * reaches the terminal.
 */
#include "fleet/status_report.h"

#include <algorithm>
#include <cstring>
#include <iostream>
#include <string>

#include "fleet/run_clock.h"
#include "utc_time.h"
#include "vlkc_log_text.h"

namespace update::status {

namespace {

const char* VerdictName(Verdict verdict) {
  switch (verdict) {
    case kOK: return "OK";
    case kWarning: return "WARNING";
    case kCritical: return "CRITICAL";
    case kUnknown: return "UNKNOWN";
  }
  // Reached only for a value outside the four the enum names.
  return "UNKNOWN";
}

// "3 h 5 min", "12 min", "40 s".
std::string Age(schedule::Seconds seconds) {
  // A last success later than `now`, when the clock is behind, shows as "0 s". Example: 11100 s is
  // "3 h" plus 300 s, giving "3 h 5 min"; 3630 s leaves 30 s, under a minute, so it is just "1 h".
  if (seconds < 0) seconds = 0;
  if (seconds < 60) return std::to_string(seconds) + " s";
  if (seconds < 3600) return std::to_string(seconds / 60) + " min";
  std::string text = std::to_string(seconds / 3600) + " h";
  if (seconds % 3600 >= 60) text += " " + std::to_string(seconds % 3600 / 60) + " min";
  return text;
}

// A text of the record as the report shows it: the record is a file, and whoever reads the
// report reads it in a terminal, so its texts are escaped as the log escapes a line's text
// (controls, bidirectional overrides and line separators), and stay on their line.
std::string Shown(const std::string& text) {
  std::string out;
  base::AppendLogText(out, text.data(), text.size());
  return out;
}

// 0 means "never" in the record, so no time is formatted for it.
std::string When(schedule::Seconds when) { return when > 0 ? base::FormatUtcTime(when) : "never"; }

// A threshold as given, or its default for 0.
std::int64_t Threshold(std::int64_t given, std::int64_t fallback) {
  // Any value of 0 or below falls back, so a negative threshold also gets the default.
  return given > 0 ? given : fallback;
}

}  // namespace

Verdict Judge(const Record& record, schedule::Seconds now, std::int64_t warning,
              std::int64_t critical) {
  warning = Threshold(warning, kDefaultWarning);
  critical = Threshold(critical, kDefaultCritical);
  // No success ever on record is critical whatever the thresholds are.
  if (record.last_success <= 0) return kCritical;
  // A negative age, when the clock is behind, is below both thresholds and judged OK. Example:
  // defaults 10800 and 86400, last success 11520 s ago: 11520 >= 10800 but < 86400, so WARNING.
  const schedule::Seconds age = now - record.last_success;
  if (age >= critical) return kCritical;
  if (age >= warning) return kWarning;
  return kOK;
}

std::string PerfData(const Record& r, schedule::Seconds now, std::int64_t warning,
                     std::int64_t critical) {
  // Clamped to 0 like Age, so the performance data never shows a negative age.
  const std::string age =
      r.last_success > 0 ? std::to_string(std::max<schedule::Seconds>(0, now - r.last_success)) +
                               "s"
                         : "U";
  return "last_success_age=" + age + ";" +
         std::to_string(Threshold(warning, kDefaultWarning)) + ";" +
         std::to_string(Threshold(critical, kDefaultCritical)) + ";0 failed_runs=" +
         std::to_string(r.failed_runs) + ";;;0";
}

void Describe(std::ostream& out, const Record& r, Verdict verdict, schedule::Seconds now,
              std::int64_t warning, std::int64_t critical) {
  out << VerdictName(verdict) << ": ";
  if (r.last_success > 0) {
    out << "last successful update " << Age(now - r.last_success) << " ago";
  } else {
    out << "no successful update on record";
  }
  // The first line alone carries the verdict and, after '|', the performance data; every later
  // line is detail.
  out << ", last run " << Shown(r.outcome) << " | " << PerfData(r, now, warning, critical)
      << "\n";
  out << "Last run: " << When(r.start) << " to " << When(r.end) << ", outcome "
      << Shown(r.outcome) << "\n";
  if (!r.failure.message.empty()) {
    out << "Failure: " << Shown(r.failure.message) << " (" << Shown(r.failure.category) << " "
        << r.failure.code << ")\n";
  }
  if (!r.server.empty()) {
    out << "Server: " << Shown(r.server) << " over " << Shown(r.transport) << ", proxy "
        << Shown(r.proxy) << ", " << r.bytes_received << " bytes received\n";
  }
  out << "Last success: " << When(r.last_success) << "\n";
  out << "Failed runs in a row: " << r.failed_runs << "\n";
  for (const Component& c : r.components) {
    out << "Component " << Shown(c.name) << " (" << Shown(c.id) << "): version "
        << (c.version.empty() ? "none" : Shown(c.version)) << ", installed "
        << When(c.last_install);
    if (!c.last_error.empty()) out << ", last error: " << Shown(c.last_error);
    out << "\n";
  }
  for (const Server& s : r.servers) {
    // Only waits still ahead of `now` are shown; past ones no longer hold a server back.
    if (s.not_before > now) {
      out << "Server " << Shown(s.server) << " asks to wait until " << When(s.not_before)
          << "\n";
    }
  }
}

int Report(std::int64_t warning, std::int64_t critical) {
  Record record;
  std::error_code ec;
  Read(kRecordPath, record, ec);
  // Any failure of Read (none there, refused, unparsable) gives UNKNOWN with its message, not a
  // verdict on an empty record.
  if (ec) {
    std::cout << "UNKNOWN: cannot read " << kRecordPath << ": " << ec.message() << std::endl;
    return kUnknown;
  }
  const schedule::Seconds now = SystemClock().Now();
  const Verdict verdict = Judge(record, now, warning, critical);
  Describe(std::cout, record, verdict, now, warning, critical);
  // Flushed before the exit code is returned, so the output is complete when the process ends.
  std::cout.flush();
  return verdict;
}

int RefuseOptions(const std::string& reason) {
  std::cout << "UNKNOWN: " << reason << std::endl;
  return kUnknown;
}

}  // namespace update::status
