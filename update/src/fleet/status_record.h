// The run's status record, "/var/lib/velkarin/update-status.json": what the last run did and
// what the runs before it left (the last success, the failed runs in a row, each component's
// last install, each server's "not before" time). Written after every run, whatever ended it,
// and read by the next run and by `update --status`. Its form: schema/update-status.schema.json.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "fleet/schedule.h"

namespace update::status {

inline constexpr char kRecordPath[] = "/var/lib/velkarin/update-status.json";
inline constexpr int kSchemaVersion = 1;

// The outcomes of a run, as the record names them.
inline constexpr char kUpdated[] = "updated";                    // something was installed
inline constexpr char kUpToDate[] = "up_to_date";                // an exchange, nothing new
inline constexpr char kServersFailed[] = "servers_failed";       // every server failed
inline constexpr char kInstallFailed[] = "install_failed";       // a component did not install
inline constexpr char kAlreadyRunning[] = "already_running";     // another instance held the lock
inline constexpr char kStartupFailed[] = "startup_failed";       // the run could not begin
inline constexpr char kAskedToWait[] = "asked_to_wait";          // the servers asked to wait
inline constexpr char kInterrupted[] = "interrupted";            // SIGTERM stopped the run

// Whether a run with this outcome counts as a success.
bool Succeeded(std::string_view outcome);

struct Failure {
  std::string category;
  int code = 0;
  std::string message;
};

struct Component {
  std::string id;
  std::string name;
  std::string version;               // installed version, empty when none
  schedule::Seconds last_install = 0;  // 0: never installed successfully
  std::string last_error;            // empty when its last install succeeded
};

struct Server {
  std::string server;  // "host:port"
  schedule::Seconds not_before = 0;
  unsigned failures = 0;  // requests to wait in a row
};

struct Record {
  schedule::Seconds start = 0;
  schedule::Seconds end = 0;
  std::string outcome;
  Failure failure;
  std::string server;     // the server of the exchange that answered
  std::string transport;  // "tls" or "http"
  std::string proxy;      // "none" or "type host:port"
  std::uint64_t bytes_received = 0;
  schedule::Seconds last_success = 0;
  unsigned failed_runs = 0;
  std::vector<Component> components;
  std::vector<Server> servers;

  Server* FindServer(std::string_view name);
  Component& ComponentFor(const std::string& id);
};

// The record's times are RFC 3339, UTC ("2026-12-13T09:30:12Z"), read and written as the signed
// documents' are (base::ParseUtcTime, base::FormatUtcTime); null for "never".
std::string ToJson(const Record& record);
// False (and `record` untouched) when `text` is no record of this schema.
bool FromJson(std::string_view text, Record& record);

// Reads the record at `path` (own_files::ReadStateFile): a regular file owned by root, no link
// and with no second hard link, at most 1 MiB. ENOENT when there is none; EPERM when a link,
// another user's file or one with a second name stands there; EINVAL when it does not parse.
void Read(const std::string& path, Record& record, std::error_code& ec);
// Replaces the record at `path` whole (temporary file, fsync, rename), root's, mode 0644. EPERM
// when its directory is a link or not root's. What stood at the path (a link included) is
// replaced, never followed.
void Write(const std::string& path, const Record& record, std::error_code& ec);

// Ends `record` for a run that began at `start`, ended at `end` with `outcome` and, when it
// failed, `failure`: the failed runs in a row and the last success follow from the outcome.
void Conclude(Record& record, std::string_view outcome, const std::error_code& failure,
              schedule::Seconds start, schedule::Seconds end);

// Cuts each server's "not before" time to at most the longest wait a run stores
// (schedule::kMaxRetryAfter) from `now`, with one line for each one cut: a time stored while the
// clock was far ahead would otherwise shut the server out for as long after the clock is right.
void BoundWaits(Record& record, schedule::Seconds now);

// The record of the runs before this one, or a fresh one when none can be read (with a log line
// when one stands there but is refused or broken).
Record LoadOrFresh(const std::string& path = kRecordPath);
// Writes the record; a failure is logged, and the run's exit code stays as it is.
void Save(const Record& record, const std::string& path = kRecordPath);

}  // namespace update::status
