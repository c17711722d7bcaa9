/*
 * Builds the JSON text of the root, release and response documents with a rapidjson writer into a
 * string buffer. Each public function opens one object, writes the shared type, version and
 * expires keys through Common, then its own fields, and returns the buffer's bytes. Role and
 * Entries write the nested role and object lists, and Text writes every std::string with its
 * length. Keys come out in the fixed order of the calls, so the same inputs always give the same
 * bytes, which the signer needs because it signs exactly these texts.
 */
#include "documents.h"

#include "trust/json.h"
#include "utc_time.h"


namespace update::signer {

namespace {

using Writer = rapidjson::Writer<rapidjson::StringBuffer>;

// The length is passed explicitly, so rapidjson writes the whole string, including any embedded
// NUL, instead of stopping at the first NUL that c_str would show.
void Text(Writer& w, const std::string& text) {
  w.String(text.c_str(), static_cast<rapidjson::SizeType>(text.size()));
}

// Writes the three keys every document opens with; expires is a count of seconds turned into UTC
// text by base::FormatUtcTime, not written as a JSON number.
void Common(Writer& w, const char* type, uint32_t version, int64_t expires) {
  w.Key("type");
  w.String(type);
  w.Key("version");
  w.Uint(version);
  w.Key("expires");
  Text(w, base::FormatUtcTime(expires));
}

// Writes the role under name as an object holding the hex key ID of each key in the role's order,
// then its threshold; a key repeated within one role is listed as often as it appears.
void Role(Writer& w, const char* name, const RoleKeys& role) {
  w.Key(name);
  w.StartObject();
  w.Key("keyids");
  w.StartArray();
  for (const auto& key : role.keys) Text(w, trust::ToHex(trust::KeyIDOf(key)));
  w.EndArray();
  w.Key("threshold");
  w.Uint(role.threshold);
  w.EndObject();
}

// Each entry becomes an object with id and version as strings, length as a number and sha256 as
// hex; an empty vector still writes "objects": [].
void Entries(Writer& w, const std::vector<trust::Entry>& objects) {
  w.Key("objects");
  w.StartArray();
  for (const auto& entry : objects) {
    w.StartObject();
    w.Key("id");
    Text(w, entry.id);
    w.Key("version");
    Text(w, entry.version);
    w.Key("length");
    w.Uint64(entry.length);
    w.Key("sha256");
    Text(w, trust::ToHex(entry.sha256));
    w.EndObject();
  }
  w.EndArray();
}

}  // namespace

std::string RootText(uint32_t version, int64_t expires, const RoleKeys& root,
                     const RoleKeys& release, const RoleKeys& response) {
  rapidjson::StringBuffer buffer;
  Writer w(buffer);
  w.StartObject();
  Common(w, "root", version, expires);
  w.Key("keys");
  w.StartObject();
  // written holds the IDs already emitted, so a key named by several roles appears once under
  // keys. Example: root {A,B}, release {B}, response {C} writes keys A, B, C, while the roles
  // below still list B under both root and release.
  std::vector<trust::KeyID> written;
  for (const RoleKeys* role : {&root, &release, &response}) {
    for (const auto& key : role->keys) {
      const trust::KeyID id = trust::KeyIDOf(key);
      bool seen = false;
      for (const auto& w_id : written) seen = seen || w_id == id;
      if (seen) continue;
      written.push_back(id);
      Text(w, trust::ToHex(id));
      w.StartObject();
      w.Key("keytype");
      w.String("ed25519");
      w.Key("public");
      Text(w, trust::ToHex(key));
      w.EndObject();
    }
  }
  w.EndObject();
  // Roles follow the keys in the fixed order root, release, response, each referring to keys by
  // the IDs written above.
  w.Key("roles");
  w.StartObject();
  Role(w, "root", root);
  Role(w, "release", release);
  Role(w, "response", response);
  w.EndObject();
  w.EndObject();
  return {buffer.GetString(), buffer.GetSize()};
}

std::string ReleaseText(uint32_t version, int64_t expires,
                        const std::vector<trust::Entry>& objects) {
  rapidjson::StringBuffer buffer;
  Writer w(buffer);
  w.StartObject();
  Common(w, "release", version, expires);
  Entries(w, objects);
  w.EndObject();
  return {buffer.GetString(), buffer.GetSize()};
}

// Beyond the common keys, the nonce is written as hex, time in the same UTC text form as expires,
// release_version and objects_length as numbers, then the object list.
std::string ResponseText(uint32_t version, int64_t expires, const trust::Digest& nonce,
                         int64_t time, uint32_t release_version, uint64_t objects_length,
                         const std::vector<trust::Entry>& objects) {
  rapidjson::StringBuffer buffer;
  Writer w(buffer);
  w.StartObject();
  Common(w, "response", version, expires);
  w.Key("nonce");
  Text(w, trust::ToHex(nonce));
  w.Key("time");
  Text(w, base::FormatUtcTime(time));
  w.Key("release_version");
  w.Uint(release_version);
  w.Key("objects_length");
  w.Uint64(objects_length);
  Entries(w, objects);
  w.EndObject();
  return {buffer.GetString(), buffer.GetSize()};
}

}  // namespace update::signer
