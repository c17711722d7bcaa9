// A writer of the update protocol's wire format of our own, independent of the program's encoder,
// that builds objects and packages byte by byte: the protocol's tests and the exchange's feed the
// program what it never writes itself (bad checksums, odd offsets, other flags), and the
// protocol's benchmark the large package it unpacks.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kzo_test {

// Loads OpenSSL's legacy provider (DES) and the default one, as the program does at start-up.
void LoadProviders();

// DES-CBC with the protocol's key and IV and PKCS#7 padding, in one call.
std::string DesCbc(const std::string& plain);
// zlib format at the given level.
std::string Deflate(const std::string& plain, int level = 6);
uint32_t Crc(const std::string& data);

struct RawObject {
  std::string type = "VVDB";
  std::string description = "test";
  std::string version = "00000000000000000041";
  std::string firmware = "07002000";
  uint32_t flags = 0;
  std::string stored;  // bytes written after the header (and the gap)
  uint32_t data_checksum = 0;
  uint32_t data_offset = 128;
  bool data_length_from_stored = true;
  uint32_t data_length = 0;  // used when data_length_from_stored is false
  std::string gap;           // bytes between header and stored data
  bool break_header_checksum = false;

  // Stores `plain` coded as `flags` say, with its checksum.
  static RawObject With(const std::string& plain, uint32_t flags);
  // The same, told apart from the others of a test by its description.
  static RawObject Named(const std::string& description, const std::string& plain = "data",
                         uint32_t flags = 0x10000);
  std::string Bytes() const;
};

struct RawPackage {
  std::string magic = "ZQKV";
  std::string firmware;
  bool count_from_objects = true;
  uint32_t object_count = 0;
  bool total_from_body = true;
  uint32_t total_length = 0;
  uint32_t header_length = 64;
  std::string timestamp = "202612121530";
  std::string filler;  // between header and first object
  std::string extra;   // after the last object, counted in total_length
  std::vector<RawObject> objects;

  std::string Bytes() const;
};

}  // namespace kzo_test
