/*
 * Keeps the status record of update runs as a JSON file and reads it back. ToJson writes a
 * pretty-printed object with two-space indents and a trailing newline. FromJson reads it with the
 * strict reader, building a fresh Record and handing it over only when every required member
 * checks out. Read and Write wrap these with the folder and link checks of own_files and an atomic
 * write, turning refusals into error codes; LoadOrFresh and Save log those codes instead. Conclude
 * folds a run's end into the record, and BoundWaits cuts stored server waits to the longest a
 * server may ask for.
 */
#include "fleet/status_record.h"

#include <errno.h>

#include <rapidjson/document.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>

#include "own_files.h"
#include "trust/json_reader.h"
#include "utc_time.h"
#include "vlkc_log.h"
#include "write_file_atomic.h"

namespace update::status {

namespace {

// A real record is a few kilobytes; anything far larger is not one of ours.
constexpr std::size_t kMaxRecordSize = 1 << 20;

using Writer = rapidjson::PrettyWriter<rapidjson::StringBuffer>;

void Text(Writer& w, const char* key, const std::string& value) {
  w.Key(key);
  w.String(value.c_str(), static_cast<rapidjson::SizeType>(value.size()));
}

// A time, or null for "never".
void Time(Writer& w, const char* key, schedule::Seconds when) {
  // Zero and negative times both become null, which GetTime reads back as 0, so "never" survives a
  // round trip.
  w.Key(key);
  if (when <= 0) {
    w.Null();
    return;
  }
  const std::string text = base::FormatUtcTime(when);
  w.String(text.c_str(), static_cast<rapidjson::SizeType>(text.size()));
}

// A non-object, such as a component entry that is a number, yields nullptr, so every Get helper
// fails on it instead of calling FindMember on a non-object.
const rapidjson::Value* Member(const rapidjson::Value& object, const char* key) {
  if (!object.IsObject()) return nullptr;
  const auto it = object.FindMember(key);
  return it == object.MemberEnd() ? nullptr : &it->value;
}

bool GetText(const rapidjson::Value& object, const char* key, std::string& out) {
  const rapidjson::Value* v = Member(object, key);
  if (v == nullptr || !v->IsString()) return false;
  out.assign(v->GetString(), v->GetStringLength());
  return true;
}

bool GetTime(const rapidjson::Value& object, const char* key, schedule::Seconds& out) {
  const rapidjson::Value* v = Member(object, key);
  if (v == nullptr) return false;
  // Null is accepted and means 0, the "never" that Time writes; a missing key is still a failure.
  if (v->IsNull()) {
    out = 0;
    return true;
  }
  return v->IsString() &&
         base::ParseUtcTime(std::string_view(v->GetString(), v->GetStringLength()), out) == 0;
}

bool GetUnsigned(const rapidjson::Value& object, const char* key, std::uint64_t& out) {
  const rapidjson::Value* v = Member(object, key);
  // IsUint64 refuses negatives and fractions, so -1 fails rather than wrapping.
  if (v == nullptr || !v->IsUint64()) return false;
  out = v->GetUint64();
  return true;
}

}  // namespace

bool Succeeded(std::string_view outcome) { return outcome == kUpdated || outcome == kUpToDate; }

// The first server with that name, or nullptr when none has it.
Server* Record::FindServer(std::string_view name) {
  for (Server& s : servers) {
    if (s.server == name) return &s;
  }
  return nullptr;
}

Component& Record::ComponentFor(const std::string& id) {
  for (Component& c : components) {
    if (c.id == id) return c;
  }
  // An unknown id gets a new entry with every other member empty or 0, so a second call with the
  // same id finds it rather than adding a duplicate.
  components.push_back(Component{id, {}, {}, 0, {}});
  return components.back();
}

std::string ToJson(const Record& r) {
  rapidjson::StringBuffer buffer;
  Writer w(buffer);
  w.SetIndent(' ', 2);
  w.StartObject();
  w.Key("schema_version");
  w.Int(kSchemaVersion);
  Time(w, "run_start", r.start);
  Time(w, "run_end", r.end);
  Text(w, "outcome", r.outcome);
  w.Key("failure");
  // The code alone does not count: a failure with empty category and message is written as null,
  // and its code is not kept.
  if (r.failure.category.empty() && r.failure.message.empty()) {
    w.Null();
  } else {
    w.StartObject();
    Text(w, "category", r.failure.category);
    w.Key("code");
    w.Int(r.failure.code);
    Text(w, "message", r.failure.message);
    w.EndObject();
  }
  w.Key("exchange");
  // Transport, proxy and byte count are written only when a server is named.
  if (r.server.empty()) {
    w.Null();
  } else {
    w.StartObject();
    Text(w, "server", r.server);
    Text(w, "transport", r.transport);
    Text(w, "proxy", r.proxy);
    w.Key("bytes_received");
    w.Uint64(r.bytes_received);
    w.EndObject();
  }
  Time(w, "last_success", r.last_success);
  w.Key("failed_runs_in_a_row");
  w.Uint(r.failed_runs);
  w.Key("components");
  w.StartArray();
  for (const Component& c : r.components) {
    w.StartObject();
    Text(w, "id", c.id);
    Text(w, "name", c.name);
    Text(w, "version", c.version);
    Time(w, "last_install", c.last_install);
    Text(w, "last_error", c.last_error);
    w.EndObject();
  }
  w.EndArray();
  w.Key("servers");
  w.StartArray();
  for (const Server& s : r.servers) {
    w.StartObject();
    Text(w, "server", s.server);
    Time(w, "not_before", s.not_before);
    w.Key("asked_to_wait_in_a_row");
    w.Uint(s.failures);
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  std::string text(buffer.GetString(), buffer.GetSize());
  text += '\n';
  return text;
}

bool FromJson(std::string_view text, Record& out) {
  rapidjson::Document doc;
  // What this program wrote is read back by the one strict reader; a server's name or a
  // failure's text need not be UTF-8.
  const std::string why = trust::ReadJson(text, doc, {/*utf8=*/false, /*unique_names=*/true});
  if (!why.empty()) {
    VLKC_LOG(VLKC_LOG_WARNING, "Refused status record: %s", why.c_str());
    return false;
  }
  if (!doc.IsObject()) return false;
  std::uint64_t version = 0;
  // A record of another schema version is refused whole, so LoadOrFresh starts from a default
  // Record.
  if (!GetUnsigned(doc, "schema_version", version) || version != kSchemaVersion) return false;
  Record r;
  std::uint64_t number = 0;
  // These members are required; failure, exchange and a component's fields other than id are
  // optional and keep their defaults when absent or of the wrong type.
  if (!GetTime(doc, "run_start", r.start) || !GetTime(doc, "run_end", r.end) ||
      !GetText(doc, "outcome", r.outcome) || !GetTime(doc, "last_success", r.last_success) ||
      !GetUnsigned(doc, "failed_runs_in_a_row", number)) {
    return false;
  }
  r.failed_runs = static_cast<unsigned>(number);
  if (const rapidjson::Value* f = Member(doc, "failure"); f != nullptr && f->IsObject()) {
    GetText(*f, "category", r.failure.category);
    GetText(*f, "message", r.failure.message);
    if (const rapidjson::Value* c = Member(*f, "code"); c != nullptr && c->IsInt()) {
      r.failure.code = c->GetInt();
    }
  }
  if (const rapidjson::Value* e = Member(doc, "exchange"); e != nullptr && e->IsObject()) {
    GetText(*e, "server", r.server);
    GetText(*e, "transport", r.transport);
    GetText(*e, "proxy", r.proxy);
    GetUnsigned(*e, "bytes_received", r.bytes_received);
  }
  const rapidjson::Value* components = Member(doc, "components");
  const rapidjson::Value* servers = Member(doc, "servers");
  if (components == nullptr || !components->IsArray() || servers == nullptr ||
      !servers->IsArray()) {
    return false;
  }
  for (const auto& c : components->GetArray()) {
    Component one;
    if (!GetText(c, "id", one.id)) return false;
    GetText(c, "name", one.name);
    GetText(c, "version", one.version);
    GetTime(c, "last_install", one.last_install);
    GetText(c, "last_error", one.last_error);
    r.components.push_back(std::move(one));
  }
  for (const auto& s : servers->GetArray()) {
    Server one;
    std::uint64_t failures = 0;
    if (!GetText(s, "server", one.server) || !GetTime(s, "not_before", one.not_before)) {
      return false;
    }
    GetUnsigned(s, "asked_to_wait_in_a_row", failures);
    one.failures = static_cast<unsigned>(failures);
    r.servers.push_back(std::move(one));
  }
  // out changes only here, after every check has passed; a refused text leaves the caller's record
  // as it was.
  out = std::move(r);
  return true;
}

void Read(const std::string& path, Record& record, std::error_code& ec) {
  const own_files::StateFile file = own_files::ReadStateFile(path, kMaxRecordSize, ec);
  // O_NOFOLLOW fails a link with ELOOP: someone else's, not ours.
  if (!file.opened && ec == std::errc::too_many_symbolic_link_levels) {
    ec = std::make_error_code(std::errc::operation_not_permitted);
  }
  if (ec) return;
  if (!FromJson(file.text, record)) ec = std::make_error_code(std::errc::invalid_argument);
}

void Write(const std::string& path, const Record& record, std::error_code& ec) {
  std::string folder;
  // Any flaw that FolderFlaw reports becomes EPERM, and nothing is written.
  if (own_files::FolderFlaw(path, folder, ec) != own_files::Flaw::kNone) {
    ec = std::make_error_code(std::errc::operation_not_permitted);
  }
  if (ec) return;
  if (base::WriteFileAtomic(path, ToJson(record), 0644) != 0) {
    ec = std::error_code(errno, std::system_category());
  }
}

void Conclude(Record& record, std::string_view outcome, const std::error_code& failure,
              schedule::Seconds start, schedule::Seconds end) {
  record.start = start;
  record.end = end;
  record.outcome = std::string(outcome);
  // The failure of an earlier run is cleared first, so a success, or a failure with no error code,
  // leaves it empty.
  record.failure = Failure{};
  if (Succeeded(outcome)) {
    record.last_success = end;
    record.failed_runs = 0;
  } else {
    // Example: two failed runs bring failed_runs to 2; the next success sets it to 0 and
    // last_success to that run's end.
    ++record.failed_runs;
    if (failure) {
      record.failure = Failure{failure.category().name(), failure.value(), failure.message()};
    }
  }
}

void BoundWaits(Record& record, schedule::Seconds now) {
  // Example: now 1000 gives cap 87400; a stored not_before of 200000 is cut to 87400, while one of
  // 50000 stays.
  const schedule::Seconds cap = now + schedule::kMaxRetryAfter;
  for (Server& s : record.servers) {
    if (s.not_before <= cap) continue;
    VLKC_LOG(VLKC_LOG_WARNING,
             "Stored wait of server %s until %s is beyond %lld h from now: cut to %s",
             s.server.c_str(), base::FormatUtcTime(s.not_before).c_str(),
             static_cast<long long>(schedule::kMaxRetryAfter / 3600),
             base::FormatUtcTime(cap).c_str());
    s.not_before = cap;
  }
}

Record LoadOrFresh(const std::string& path) {
  Record record;
  std::error_code ec;
  Read(path, record, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    VLKC_LOG(VLKC_LOG_WARNING, "Status record %s not used: %s", path.c_str(),
             ec.message().c_str());
  }
  // Any error, a missing file included, yields a default Record, so a refused file is never half
  // used.
  return ec ? Record() : record;
}

void Save(const Record& record, const std::string& path) {
  std::error_code ec;
  Write(path, record, ec);
  if (ec) {
    VLKC_LOG(VLKC_LOG_ERROR, "Failed to write status record %s: %s", path.c_str(),
             ec.message().c_str());
  }
}

}  // namespace update::status
