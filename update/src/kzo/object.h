// One object of the update protocol: typed, versioned data with a 128-byte header, stored on the
// wire DES-CBC enciphered, zlib-compressed, both or neither.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <system_error>

#include "kzo/object_format.h"

namespace update::kzo {

class Object {
 public:
  // Empty type, description, firmware and data; version "0000000000" and the UTC time as
  // "%y%m%d%H%M".
  Object();

  void SetType(const std::string& type) { type_ = type; }
  void SetDescription(const std::string& description) { description_ = description; }
  void SetVersion(const std::string& version) { version_ = version; }
  void SetFirmware(const std::string& firmware) { firmware_ = firmware; }
  void SetData(const void* data, size_t size);
  void SetData(const std::string& data) { SetData(data.data(), data.size()); }
  // Plain data kept in part: `kept` is what is held in memory of `size` bytes in all.
  void SetKeptData(std::string kept, uint64_t size);
  // Plain data that lies in the file at `path` (none: not kept at all), `size` bytes long; the
  // object holds none of it in memory.
  void SetDataFile(std::string path, uint64_t size);

  const std::string& Type() const { return type_; }
  const std::string& Description() const { return description_; }
  const std::string& Version() const { return version_; }
  const std::string& Firmware() const { return firmware_; }
  const std::string& Data() const { return data_; }
  // The plain data's length, whether held in memory, in a file or not kept.
  uint64_t DataSize() const { return data_size_; }
  // The file that holds the plain data; empty when it is not on disk.
  const std::string& DataFile() const { return data_file_; }
  // The most plain data a package's reader lets the object come to, set once it is admitted and
  // before its store opens a place for it (in the run, its signed length); 0 until then.
  void SetDataBound(uint64_t bound) { data_bound_ = bound; }
  uint64_t DataBound() const { return data_bound_; }

  // The object ID (component/object_id.h) of firmware, type, category (version characters
  // 17-19) and group (15-16); empty unless firmware and type are set and the version has at
  // least 20 characters.
  std::string ID() const;

  // Fills type, description, version, firmware and the stored data's place and form from a
  // received header, without its data; false (and nothing filled) when the header's checksum
  // does not match.
  bool ReadHeader(const object_hdr* header);
  // What a received header (ReadHeader) says of the stored data: its length, its offset from the
  // start of the header and its storage flags (kEnciphered, kCompressed); 0 for an object that
  // was not received.
  uint32_t StoredLength() const { return stored_length_; }
  uint32_t DataOffset() const { return data_offset_; }
  int Flags() const { return flags_; }

  // Asks Unpack for the SHA-256 of the plain data, computed in the same pass as its checksum.
  void ComputeDigest() { want_digest_ = true; }
  bool WantsDigest() const { return want_digest_; }
  // That digest; all zero unless asked for before a successful Unpack.
  const std::array<uint8_t, 32>& DataDigest() const { return digest_; }
  // The end of an unpack that was asked for the digest (else nothing): `digest`, made of the
  // plain data in the pass that decoded it, is kept.
  void KeepDigest(const std::array<uint8_t, 32>& digest);
  // The same for an object without stored data, whose digest is that of no bytes; false when
  // that could not be made.
  bool KeepDigestOfNoData();

  // Description text of a type code; "unknown object" for any code not in the table.
  static const char* Describe(const std::string& type);

  // Writes header and DES-CBC enciphered data into `out` (replacing it).
  void Pack(std::string& out, std::error_code& ec) const;
  // Fills the object from a received header and the stored data at its data offset, reading
  // them only. The caller guarantees that both lie inside its buffer. Plain data past
  // `max_data_size` is refused. Without `log_processing` the object gets no line of its own (the
  // package counts such objects in one line instead).
  void Unpack(const object_hdr* header, std::error_code& ec,
              size_t max_data_size = ObjectFormat::kMaxDataSize, bool log_processing = true);

  // Room PackData needs for `size` plain bytes.
  size_t MaxPackedDataSize(size_t size) const { return size / 32 * 32 + 32; }
  // Enciphers `size` bytes into `out` (room for MaxPackedDataSize(size) bytes); returns the
  // enciphered length, 0 on failure.
  size_t PackData(const void* in, size_t size, void* out, std::error_code& ec) const;
  // Turns `size` stored bytes into plain data as `flags` say, appending to `out` (replacing it
  // when the data is stored as it is). Plain data past `max_data_size` bytes fails
  // (data_too_long), cut before a byte past it is appended.
  void UnpackData(const void* in, size_t size, int flags, std::string& out, std::error_code& ec,
                  size_t max_data_size = ObjectFormat::kMaxDataSize);

  static uint32_t GetDataChecksum(const void* data, size_t size);
  // The checksum and the SHA-256 of `size` bytes, both in one pass over them; false when the
  // digest could not be made.
  static bool ChecksumAndDigest(const void* data, size_t size, uint32_t& checksum,
                                std::array<uint8_t, 32>& digest);

 private:
  std::string type_;
  std::string description_;
  std::string version_;
  std::string firmware_;
  std::string data_;
  uint64_t data_size_ = 0;
  std::string data_file_;
  uint64_t data_bound_ = 0;
  uint32_t stored_length_ = 0;
  uint32_t data_offset_ = 0;
  int flags_ = 0;
  bool want_digest_ = false;
  std::array<uint8_t, 32> digest_{};
};

}  // namespace update::kzo
