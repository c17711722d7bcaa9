// The status record as Prometheus metrics, in the text format that node_exporter's textfile
// collector reads: a file written whole into a directory the operator names (--metrics-dir),
// none by default.
#pragma once

#include <string>
#include <system_error>

#include "fleet/status_record.h"

namespace update::metrics {

// The file's name in the directory; the collector reads files ending in ".prom" only, so the
// temporary file of a write in progress is never read.
inline constexpr char kFileName[] = "velkarin_update.prom";

// The metrics of `record`, every one named velkarin_update_*: the last success and the last run
// as timestamps, the outcome (one series per outcome, 1 for the last run's), the failed runs in
// a row, each component's version as an info metric, and the age of the newest signatures at
// the end of the run (when any were ever installed).
std::string Text(const status::Record& record);

// Replaces DIR/velkarin_update.prom with Text(record): temporary file, fsync, rename, 0644.
// DIR is reached without following a link at any component of its name (ELOOP when one is).
void Write(const std::string& dir, const status::Record& record, std::error_code& ec);
// The same, with a failure logged instead of returned.
void Save(const std::string& dir, const status::Record& record);
// Removes the temporary files that runs killed while writing left in DIR.
void RemoveLeftovers(const std::string& dir);

}  // namespace update::metrics
