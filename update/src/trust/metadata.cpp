/*
 * Turns the exact payload bytes of a root, release or response document into its struct, or reads
 * only a payload's version. Each public parser resets its output and error code, then reads the
 * payload through ReadJson with the default rules. It requires a JSON object and reads the members
 * every document has before its own. All helpers share one Failure per document, which logs, sets
 * bad_document and returns false, so the first refusal ends the parse. On a refusal, `out` may
 * keep members filled before it, so the error code alone tells whether the parse succeeded.
 */
#include "trust/metadata.h"

#include <algorithm>
#include <set>
#include <tuple>
#include <utility>

#include "trust/error.h"
#include "trust/json.h"
#include "trust/json_reader.h"
#include "utc_time.h"
#include "vlkc_log.h"

namespace update::trust {

namespace {

using Value = rapidjson::Value;

// Every bound is inclusive. kMaxVersion fits in a uint32_t, so the casts of versions below lose
// nothing.
constexpr uint32_t kMaxVersion = 2147483647;
constexpr uint64_t kMaxObjectLength = uint64_t{1} << 30;
constexpr uint64_t kMaxObjectsLength = 0xFFFFFFFFu;
constexpr size_t kMaxEntries = 1024;
constexpr size_t kMaxKeys = 64;
constexpr size_t kMaxRoleKeys = 16;

// A failure while reading one document: what was wrong, named with the role.
class Failure {
 public:
  // Holds a reference to the caller's error code, so it must not outlive it; each parser makes its
  // own on the stack.
  Failure(const char* role, std::error_code& ec) : role_(role), ec_(ec) {}
  // Always answers false, so that a check reads `return fail(why)` and the caller stops at the
  // first refusal.
  bool operator()(const std::string& what) {
    VLKC_LOG(VLKC_LOG_ERROR, "Refused %s document: %s", role_, what.c_str());
    ec_ = error::Code::bad_document;
    return false;
  }

 private:
  const char* role_;
  std::error_code& ec_;
};

bool ParseJson(std::string_view payload, rapidjson::Document& doc, Failure& fail) {
  // An empty reason means `doc` holds the value; any other text is the strict reader's refusal,
  // logged as it stands.
  const std::string why = ReadJson(payload, doc);
  if (!why.empty()) return fail(why);
  if (!doc.IsObject()) return fail("not a JSON object");
  return true;
}

const Value* Member(const Value& object, const char* name) {
  const auto it = object.FindMember(name);
  return it == object.MemberEnd() ? nullptr : &it->value;
}

bool String(const Value& object, const char* name, std::string& out, Failure& fail) {
  const Value* v = Member(object, name);
  if (v == nullptr || !v->IsString()) return fail(std::string("no text \"") + name + "\"");
  out.assign(v->GetString(), v->GetStringLength());
  return true;
}

// IsUint64 refuses negative and fractional numbers. With low 1 and high kMaxVersion, a version of
// 0 fails as out of bounds, while 2147483647 passes.
bool Integer(const Value& object, const char* name, uint64_t low, uint64_t high, uint64_t& out,
             Failure& fail) {
  const Value* v = Member(object, name);
  if (v == nullptr || !v->IsUint64()) return fail(std::string("no integer \"") + name + "\"");
  out = v->GetUint64();
  if (out < low || out > high) return fail(std::string("\"") + name + "\" out of bounds");
  return true;
}

// An absent or non-text member fails first, inside String; otherwise the text must decode to
// exactly 32 bytes.
bool Hex32(const Value& object, const char* name, std::array<uint8_t, 32>& out,
           Failure& fail) {
  std::string text;
  if (!String(object, name, text, fail)) return false;
  if (!FromHex(text, out)) return fail(std::string("\"") + name + "\" is not 64 hex digits");
  return true;
}

bool Time(const Value& object, const char* name, int64_t& out, Failure& fail) {
  std::string text;
  if (!String(object, name, text, fail)) return false;
  if (base::ParseUtcTime(text, out) != 0) {
    return fail(std::string("\"") + name + "\" is not a UTC time");
  }
  return true;
}

// Requires "type" to name the role being parsed, so one role's document cannot be taken as
// another's. The type is escaped before logging because it comes from the payload.
bool ParseCommon(const Value& doc, const char* role, Common& out, Failure& fail) {
  if (!String(doc, "type", out.type, fail)) return false;
  if (out.type != role) return fail("its type is \"" + Escaped(out.type) + "\"");
  uint64_t version = 0;
  if (!Integer(doc, "version", 1, kMaxVersion, version, fail)) return false;
  out.version = static_cast<uint32_t>(version);
  return Time(doc, "expires", out.expires, fail);
}

// `root.keys` must already be filled, because every listed ID must name a key the root holds. A
// repeated ID is refused. The threshold ranges from 1 to the number of IDs, so with 3 IDs a
// threshold of 4 is out of bounds.
bool ParseRole(const Value& roles, const char* name, const Root& root, Role& out,
               Failure& fail) {
  const Value* role = Member(roles, name);
  if (role == nullptr || !role->IsObject()) return fail(std::string("no role \"") + name + "\"");
  const Value* ids = Member(*role, "keyids");
  if (ids == nullptr || !ids->IsArray() || ids->Empty() || ids->Size() > kMaxRoleKeys) {
    return fail(std::string("role \"") + name + "\" has no list of 1 to 16 key IDs");
  }
  for (const auto& item : ids->GetArray()) {
    KeyID id{};
    if (!item.IsString() || !FromHex({item.GetString(), item.GetStringLength()}, id)) {
      return fail(std::string("role \"") + name + "\" lists a key ID that is not 64 hex digits");
    }
    if (root.keys.count(id) == 0) {
      return fail(std::string("role \"") + name + "\" lists key " + ShortID(id) +
                  " that the root does not hold");
    }
    if (std::find(out.key_ids.begin(), out.key_ids.end(), id) != out.key_ids.end()) {
      return fail(std::string("role \"") + name + "\" lists key " + ShortID(id) + " twice");
    }
    out.key_ids.push_back(id);
  }
  uint64_t threshold = 0;
  if (!Integer(*role, "threshold", 1, out.key_ids.size(), threshold, fail)) return false;
  out.threshold = static_cast<uint32_t>(threshold);
  return true;
}

// Entries are appended in list order. A repeat is refused only when id, version, length and digest
// all equal those of an earlier entry.
bool ParseEntries(const Value& doc, std::vector<Entry>& out, Failure& fail) {
  const Value* list = Member(doc, "objects");
  if (list == nullptr || !list->IsArray()) return fail("no list \"objects\"");
  if (list->Size() > kMaxEntries) return fail("more than 1024 objects");
  std::set<std::tuple<std::string, std::string, uint64_t, Digest>> seen;
  for (const auto& item : list->GetArray()) {
    if (!item.IsObject()) return fail("an object entry is not a JSON object");
    Entry entry;
    if (!String(item, "id", entry.id, fail) || !String(item, "version", entry.version, fail) ||
        !Integer(item, "length", 0, kMaxObjectLength, entry.length, fail) ||
        !Hex32(item, "sha256", entry.sha256, fail)) {
      return false;
    }
    if (entry.id.size() != 17) {
      return fail("object ID \"" + Escaped(entry.id) + "\" is not 17 characters");
    }
    if (entry.version.size() != 20) {
      return fail("version of object " + Escaped(entry.id) + " is not 20 characters");
    }
    if (!seen.emplace(entry.id, entry.version, entry.length, entry.sha256).second) {
      return fail("object " + Escaped(entry.id) + " version " + Escaped(entry.version) +
                  " listed twice");
    }
    out.push_back(std::move(entry));
  }
  return true;
}

}  // namespace

// Resets `out` first, so ParseRole starts every role's key list empty and no key of an earlier
// parse survives.
void ParseRoot(std::string_view payload, Root& out, std::error_code& ec) {
  ec.clear();
  out = Root();
  Failure fail("root", ec);
  rapidjson::Document doc;
  if (!ParseJson(payload, doc, fail) || !ParseCommon(doc, "root", out, fail)) return;
  const Value* keys = Member(doc, "keys");
  if (keys == nullptr || !keys->IsObject() || keys->MemberCount() == 0 ||
      keys->MemberCount() > kMaxKeys) {
    fail("no object \"keys\" of 1 to 64 keys");
    return;
  }
  for (const auto& member : keys->GetObject()) {
    KeyID id{};
    // The member name is the key ID. The strict reader refuses a name twice in one object, so each
    // ID is met once.
    if (!FromHex({member.name.GetString(), member.name.GetStringLength()}, id)) {
      fail("a key ID is not 64 hex digits");
      return;
    }
    if (!member.value.IsObject()) {
      fail("key " + ShortID(id) + " is not a JSON object");
      return;
    }
    std::string type;
    PublicKey key{};
    if (!String(member.value, "keytype", type, fail) ||
        !Hex32(member.value, "public", key, fail)) {
      return;
    }
    if (type != "ed25519") {
      fail("key " + ShortID(id) + " is of type \"" + Escaped(type) + "\"");
      return;
    }
    // Binding each ID to its key's bytes means one key cannot appear under two IDs, so one key's
    // signature cannot be counted twice.
    if (KeyIDOf(key) != id) {
      fail("key ID " + ShortID(id) + " is not the SHA-256 of its key");
      return;
    }
    out.keys.emplace(id, key);
  }
  const Value* roles = Member(doc, "roles");
  if (roles == nullptr || !roles->IsObject()) {
    fail("no object \"roles\"");
    return;
  }
  // The roles are read after the keys because ParseRole checks their IDs against out.keys. Other
  // members of "roles" are not read.
  if (!ParseRole(*roles, "root", out, out.root, fail) ||
      !ParseRole(*roles, "release", out, out.release, fail) ||
      !ParseRole(*roles, "response", out, out.response, fail)) {
    return;
  }
}

void ParseRelease(std::string_view payload, Release& out, std::error_code& ec) {
  ec.clear();
  out = Release();
  Failure fail("release", ec);
  rapidjson::Document doc;
  if (!ParseJson(payload, doc, fail) || !ParseCommon(doc, "release", out, fail)) return;
  // The result needs no test, since a refusal has already set `ec` through `fail`.
  ParseEntries(doc, out.objects, fail);
}

void ParseResponse(std::string_view payload, Response& out, std::error_code& ec) {
  ec.clear();
  out = Response();
  Failure fail("response", ec);
  rapidjson::Document doc;
  if (!ParseJson(payload, doc, fail) || !ParseCommon(doc, "response", out, fail)) return;
  uint64_t release_version = 0;
  if (!Hex32(doc, "nonce", out.nonce, fail) || !Time(doc, "time", out.time, fail) ||
      !Integer(doc, "release_version", 1, kMaxVersion, release_version, fail) ||
      !Integer(doc, "objects_length", 0, kMaxObjectsLength, out.objects_length, fail)) {
    return;
  }
  out.release_version = static_cast<uint32_t>(release_version);
  ParseEntries(doc, out.objects, fail);
}

// Only "version" is required; `role` merely names the document in the log line. `version` stays 0
// on any refusal.
void ReadVersion(std::string_view payload, const char* role, uint32_t& version,
                 std::error_code& ec) {
  ec.clear();
  version = 0;
  Failure fail(role, ec);
  rapidjson::Document doc;
  uint64_t read = 0;
  if (!ParseJson(payload, doc, fail) || !Integer(doc, "version", 1, kMaxVersion, read, fail)) {
    return;
  }
  version = static_cast<uint32_t>(read);
}

}  // namespace update::trust
