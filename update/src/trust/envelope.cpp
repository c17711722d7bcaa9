/*
 * Reads and writes the envelope layout: 4-byte magic, a little-endian u32 document count, then for
 * each document a u32 payload length, the payload, a u32 signature count and 96-byte records of
 * key ID then signature. Reader bounds every step by the bytes left, and Fail logs one line with
 * the offset and sets bad_envelope. WriteEnvelope emits the same layout but checks no bounds.
 */
#include "trust/envelope.h"

#include <cstring>

#include "trust/error.h"
#include "vlkc_log.h"

namespace update::trust {

namespace {

// A cursor over the envelope's bytes that never reads past their end.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}

  // pos_ never exceeds the size, so the subtraction cannot wrap; bytes 01 00 00 00 read as 1.
  bool U32(uint32_t& value) {
    if (bytes_.size() - pos_ < 4) return false;
    const auto* p = reinterpret_cast<const unsigned char*>(bytes_.data() + pos_);
    value = uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
    pos_ += 4;
    return true;
  }
  // On a short read neither `at` nor the position moves.
  bool Bytes(size_t count, const char*& at) {
    if (bytes_.size() - pos_ < count) return false;
    at = bytes_.data() + pos_;
    pos_ += count;
    return true;
  }
  size_t Left() const { return bytes_.size() - pos_; }
  size_t Offset() const { return pos_; }

 private:
  std::string_view bytes_;
  size_t pos_ = 0;
};

void Fail(const char* what, size_t offset, std::error_code& ec) {
  VLKC_LOG(VLKC_LOG_ERROR, "Refused signature envelope: %s at byte %zu", what, offset);
  ec = error::Code::bad_envelope;
}

void PutU32(std::string& out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>(value >> (8 * i) & 0xFF);
}

}  // namespace

void ReadEnvelope(std::string_view bytes, uint32_t min_documents, Envelope& out,
                  std::error_code& ec) {
  ec.clear();
  out.documents.clear();
  // The 2 MiB bound (2 << 20) is checked before any byte is read.
  if (bytes.size() > Envelope::kMaxSize) return Fail("larger than 2 MiB", 0, ec);
  Reader in(bytes);
  const char* magic = nullptr;
  if (!in.Bytes(4, magic) || std::memcmp(magic, Envelope::kMagic, 4) != 0) {
    return Fail("no magic", 0, ec);
  }
  uint32_t count = 0;
  if (!in.U32(count)) return Fail("no document count", in.Offset(), ec);
  // The count starts at byte 4, after the magic; at most 18 documents keeps the reserve below
  // bounded.
  if (count < min_documents || count > Envelope::kMaxDocuments) {
    return Fail("document count out of bounds", 4, ec);
  }
  out.documents.reserve(count);
  for (uint32_t d = 0; d < count; ++d) {
    SignedDocument doc;
    uint32_t length = 0;
    const char* payload = nullptr;
    if (!in.U32(length)) return Fail("no payload length", in.Offset(), ec);
    // An empty payload is refused; the offset minus 4 points back at the length field itself.
    if (length == 0 || length > Envelope::kMaxPayload) {
      return Fail("payload length out of bounds", in.Offset() - 4, ec);
    }
    if (!in.Bytes(length, payload)) return Fail("payload cut short", in.Offset(), ec);
    doc.payload.assign(payload, length);
    uint32_t signatures = 0;
    if (!in.U32(signatures)) return Fail("no signature count", in.Offset(), ec);
    if (signatures > Envelope::kMaxSignatures) {
      return Fail("signature count out of bounds", in.Offset() - 4, ec);
    }
    for (uint32_t s = 0; s < signatures; ++s) {
      const char* at = nullptr;
      // Each record is 96 bytes, 32 of key ID then 64 of signature, so 2 signatures take 192
      // bytes.
      if (!in.Bytes(96, at)) return Fail("signature cut short", in.Offset(), ec);
      Signature sig;
      std::memcpy(sig.key_id.data(), at, 32);
      std::memcpy(sig.bytes.data(), at + 32, 64);
      doc.signatures.push_back(sig);
    }
    out.documents.push_back(std::move(doc));
  }
  // On any failure `out` keeps the documents read before it, so callers must go by `ec`.
  if (in.Left() != 0) return Fail("bytes after the last document", in.Offset(), ec);
}

// Bounds are not enforced here, so an envelope over a limit is written but reads back as
// bad_envelope.
std::string WriteEnvelope(const Envelope& envelope) {
  std::string out(Envelope::kMagic, 4);
  PutU32(out, static_cast<uint32_t>(envelope.documents.size()));
  for (const auto& doc : envelope.documents) {
    PutU32(out, static_cast<uint32_t>(doc.payload.size()));
    out += doc.payload;
    PutU32(out, static_cast<uint32_t>(doc.signatures.size()));
    for (const auto& sig : doc.signatures) {
      out.append(reinterpret_cast<const char*>(sig.key_id.data()), sig.key_id.size());
      out.append(reinterpret_cast<const char*>(sig.bytes.data()), sig.bytes.size());
    }
  }
  return out;
}

}  // namespace update::trust
