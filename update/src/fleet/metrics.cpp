/*
 * Renders the status record as Prometheus text and writes it into the metrics folder. Text builds
 * each metric as a HELP line, a TYPE gauge line and its samples, escaping component labels through
 * Label. Write opens the folder without following links and replaces the file atomically relative
 * to that folder's descriptor. Save logs what Write reports, and RemoveLeftovers deletes the
 * temporary files of interrupted writes.
 */
#include "fleet/metrics.h"

#include <errno.h>

#include <algorithm>

#include "own_files.h"
#include "vlkc_log.h"
#include "write_file_atomic.h"

namespace update::metrics {

namespace {

// Each run writes a series for every outcome listed here; an outcome that is not listed leaves all
// of them at 0.
constexpr const char* kOutcomes[] = {
    status::kUpdated,        status::kUpToDate,      status::kServersFailed, status::kInstallFailed,
    status::kAlreadyRunning, status::kStartupFailed, status::kAskedToWait,
    status::kInterrupted,
};

// The object type of the signature and database components.
constexpr char kSignatureType[] = "VVDB";

// A label value as the text format wants it: backslash, double quote and line feed escaped.
std::string Label(const std::string& value) {
  std::string out;
  for (char c : value) {
    if (c == '\\' || c == '"') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

void Header(std::string& out, const char* name, const char* help) {
  out += "# HELP ";
  out += name;
  out += ' ';
  out += help;
  out += "\n# TYPE ";
  out += name;
  out += " gauge\n";
}

void Sample(std::string& out, const char* name, long long value) {
  out += name;
  out += ' ';
  out += std::to_string(value);
  out += '\n';
}

}  // namespace

std::string Text(const status::Record& r) {
  std::string out;
  Header(out, "velkarin_update_last_success_timestamp_seconds",
         "Time of the last successful update run (0: none on record).");
  Sample(out, "velkarin_update_last_success_timestamp_seconds", r.last_success);
  Header(out, "velkarin_update_last_run_timestamp_seconds", "Time the last update run ended.");
  Sample(out, "velkarin_update_last_run_timestamp_seconds", r.end);
  Header(out, "velkarin_update_outcome",
         "Outcome of the last update run: 1 for the outcome it had, 0 for the others.");
  for (const char* outcome : kOutcomes) {
    out += "velkarin_update_outcome{outcome=\"";
    out += outcome;
    out += "\"} ";
    out += r.outcome == outcome ? "1\n" : "0\n";
  }
  Header(out, "velkarin_update_failed_runs", "Update runs that failed in a row.");
  Sample(out, "velkarin_update_failed_runs", r.failed_runs);
  Header(out, "velkarin_update_component_info",
         "Installed version of each component the update runs have brought.");
  schedule::Seconds newest = 0;
  for (const status::Component& c : r.components) {
    out += "velkarin_update_component_info{id=\"" + Label(c.id) + "\",name=\"" + Label(c.name) +
           "\",version=\"" + Label(c.version) + "\"} 1\n";
    // A signature component has an id of at least 12 characters with kSignatureType at offsets 8
    // to 11; the size check keeps compare within the id.
    if (c.id.size() >= 12 && c.id.compare(8, 4, kSignatureType) == 0) {
      newest = std::max(newest, c.last_install);
    }
  }
  // When no signature install is on record, newest stays 0 and the metric, header included, is
  // left out.
  if (newest > 0) {
    Header(out, "velkarin_update_signatures_age_seconds",
           "Age of the newest installed signatures when the last update run ended.");
    // Example: end 5000 and newest 4200 give 800; an install stamped after the end gives 0, not a
    // negative age.
    Sample(out, "velkarin_update_signatures_age_seconds", std::max<long long>(0, r.end - newest));
  }
  return out;
}

void Write(const std::string& dir, const status::Record& record, std::error_code& ec) {
  // The folder's owner (or its parent's) is often the collector's user, not root: a link it
  // puts anywhere in the name must not send root's write elsewhere.
  const base::UniqueFd dir_fd = own_files::OpenFolderNoLinks(dir, ec);
  if (ec) return;
  // Writing relative to dir_fd lands in the folder that was opened without links, whatever its
  // name resolves to later.
  if (base::WriteFileAtomicAt(dir_fd.get(), kFileName, Text(record), 0644) != 0) {
    ec = std::error_code(errno, std::system_category());
  }
}

void RemoveLeftovers(const std::string& dir) {
  std::error_code ec;
  const base::UniqueFd dir_fd = own_files::OpenFolderNoLinks(dir, ec);
  // A folder that cannot be opened is skipped without a log line.
  if (ec) return;
  own_files::RemoveLeftovers(dir_fd.get(), dir, [](const std::string& name) {
    return base::IsWriteFileAtomicTemp(name, kFileName);
  });
}

void Save(const std::string& dir, const status::Record& record) {
  std::error_code ec;
  metrics::Write(dir, record, ec);
  if (ec) {
    VLKC_LOG(VLKC_LOG_ERROR, "Failed to write metrics to %s: %s", dir.c_str(),
             ec.message().c_str());
  }
}

}  // namespace update::metrics
