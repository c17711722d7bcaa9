/*
 * Writes the trust state as JSON text and reads it back. The root is kept as a one-document
 * envelope in hex, so its exact signed bytes return unchanged. The release version is an unsigned
 * integer and the response time a UTC text. No signature is checked here.
 */
#include "trust/state.h"

#include <system_error>
#include <utility>

#include "trust/json.h"
#include "trust/json_reader.h"
#include "utc_time.h"
#include "vlkc_log.h"

namespace update::trust {

std::string StateText(const TrustState& state) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> w(buffer);
  w.StartObject();
  w.Key("root");
  Envelope envelope;
  envelope.documents.push_back(state.root);
  const std::string bytes = WriteEnvelope(envelope);
  const std::string hex = ToHex(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  w.String(hex.c_str(), static_cast<rapidjson::SizeType>(hex.size()));
  w.Key("release_version");
  w.Uint(state.release_version);
  w.Key("response_time");
  const std::string time = base::FormatUtcTime(state.response_time);
  w.String(time.c_str(), static_cast<rapidjson::SizeType>(time.size()));
  w.EndObject();
  return {buffer.GetString(), buffer.GetSize()};
}

bool ParseState(std::string_view text, TrustState& out) {
  rapidjson::Document doc;
  const std::string why = ReadJson(text, doc);
  if (!why.empty()) {
    VLKC_LOG(VLKC_LOG_ERROR, "Refused trust state: %s", why.c_str());
    return false;
  }
  if (!doc.IsObject()) return false;
  const auto root = doc.FindMember("root");
  const auto release = doc.FindMember("release_version");
  const auto time = doc.FindMember("response_time");
  // IsUint keeps the release version within uint32_t, so GetUint below loses no bits.
  if (root == doc.MemberEnd() || !root->value.IsString() || release == doc.MemberEnd() ||
      !release->value.IsUint() || time == doc.MemberEnd() || !time->value.IsString()) {
    return false;
  }
  const std::string_view hex(root->value.GetString(), root->value.GetStringLength());
  // Sized to half the hex length, which is the number of bytes the text decodes to.
  std::string bytes(hex.size() / 2, '\0');
  if (!FromHex(hex, reinterpret_cast<uint8_t*>(&bytes[0]), bytes.size())) return false;
  Envelope envelope;
  std::error_code ec;
  ReadEnvelope(bytes, 1, envelope, ec);
  // Exactly one document is required, the root alone.
  if (ec || envelope.documents.size() != 1) return false;
  if (base::ParseUtcTime({time->value.GetString(), time->value.GetStringLength()},
                          out.response_time) != 0) {
    return false;
  }
  out.root = std::move(envelope.documents[0]);
  // has_root is set only after every member has been read.
  out.has_root = true;
  out.release_version = release->value.GetUint();
  return true;
}

}  // namespace update::trust
