// The signed documents: root (keys and thresholds of every role), release (every object the
// maker published) and response (this exchange's objects), each parsed from its exact payload
// bytes. Their times are the base library's UTC texts (utc_time.h); who signed one is counted
// by trust/signatures.h.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "trust/crypto.h"
#include "trust/envelope.h"

namespace update::trust {

struct Role {
  std::vector<KeyID> key_ids;
  uint32_t threshold = 0;
};

// What every document has.
struct Common {
  std::string type;
  uint32_t version = 0;
  int64_t expires = 0;  // seconds since the epoch, UTC
};

struct Root : Common {
  std::map<KeyID, PublicKey> keys;
  Role root;
  Role release;
  Role response;
};

// One signed object: its ID, the version text of its header, plain length and digest.
struct Entry {
  std::string id;
  std::string version;
  uint64_t length = 0;
  Digest sha256{};
};

struct Release : Common {
  std::vector<Entry> objects;
};

struct Response : Common {
  Digest nonce{};
  int64_t time = 0;
  uint32_t release_version = 0;
  uint64_t objects_length = 0;
  std::vector<Entry> objects;
};

// Parsers of one payload, through the strict reader (json_reader.h). A payload that is no strict
// JSON object with every required member of the right type and within its bounds, or whose
// "type" is another role's, fails with bad_document and a line that names the role and what
// was wrong.
void ParseRoot(std::string_view payload, Root& out, std::error_code& ec);
void ParseRelease(std::string_view payload, Release& out, std::error_code& ec);
void ParseResponse(std::string_view payload, Response& out, std::error_code& ec);
// Only the "version" of a payload, read by the same strict reader: for a root that the trusted
// keys did not sign, to tell whether it is one already passed. Fails as the parsers do.
void ReadVersion(std::string_view payload, const char* role, uint32_t& version,
                 std::error_code& ec);

}  // namespace update::trust
