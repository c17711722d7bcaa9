// `update --status`: the status record in plain words on standard output, and an exit code as a
// monitoring plugin gives one, by the age of the last success. It takes no lock, opens no
// connection and writes nothing, so any user who can read the record may ask.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>

#include "fleet/status_record.h"

namespace update::status {

// The exit codes of a monitoring plugin.
enum Verdict { kOK = 0, kWarning = 1, kCritical = 2, kUnknown = 3 };

// The defaults: an hourly run whose start is spread over its hour succeeds at least every two
// hours; three hours without one means runs have failed, a day without one that the machine
// is a day behind on its signatures.
inline constexpr std::int64_t kDefaultWarning = 3 * 3600;
inline constexpr std::int64_t kDefaultCritical = 24 * 3600;

// The verdict on `record` at `now` (warning and critical ages in seconds, 0 for the defaults).
Verdict Judge(const Record& record, schedule::Seconds now, std::int64_t warning,
              std::int64_t critical);
// The performance data of the first line, as the monitoring-plugin guidelines give it: the age
// of the last success in seconds ("U" when there is none) with the warning and critical ages
// and its minimum, then the failed runs in a row with their minimum:
// "last_success_age=11520s;10800;86400;0 failed_runs=3;;;0".
std::string PerfData(const Record& record, schedule::Seconds now, std::int64_t warning,
                     std::int64_t critical);
// Writes `record` in plain words, its first line the verdict and, after a '|', the performance
// data.
void Describe(std::ostream& out, const Record& record, Verdict verdict, schedule::Seconds now,
              std::int64_t warning, std::int64_t critical);
// The whole of `--status` on the record at kRecordPath: returns the exit code.
int Report(std::int64_t warning, std::int64_t critical);
// `--status` with options that are wrong (`reason`, one line): UNKNOWN, with the reason.
int RefuseOptions(const std::string& reason);

}  // namespace update::status
