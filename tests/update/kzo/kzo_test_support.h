// Shared helpers of the protocol tests: fixtures, and a wire writer of our own
// that builds objects and packages byte by byte, independent of the program's encoder, so tests
// can also write what the program never would (bad checksums, odd offsets, other flags).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/captured_log.h"

namespace kzo_test {

using test_support::ClearLog;
using test_support::LoggedLines;

// Loads OpenSSL's legacy provider (DES) and the default one, as the program does at start-up.
void LoadProviders();

std::string ReadFixture(const std::string& name);

// DES-CBC with the protocol's key and IV and PKCS#7 padding, in one call.
std::string DesCbc(const std::string& plain);
// zlib format at the given level.
std::string Deflate(const std::string& plain, int level = 6);
uint32_t Crc(const std::string& data);

// A zlib stream of `size` zero bytes (about 1000:1), built in a moment whatever the size: after a
// full flush deflate starts afresh, so every further 64 KiB of zeros comes out as the same bytes.
std::string DeflatedZeros(size_t size);
// CRC-32 of `size` zero bytes.
uint32_t CrcOfZeros(size_t size);

// Twelve symbols drawn at random: about 2:1 under deflate, like signature data.
std::string Symbols(size_t size);

// Resident memory the process holds at its peak, in bytes (VmHWM), and the reset of that peak to
// what it holds now.
size_t PeakResidentBytes();
void ResetPeakResident();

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

// One object for each of an object's own checks that it fails, each told apart by its
// description ("bad header" and so on): its header checksum, its cipher text (not whole blocks),
// its zlib stream, its data checksum.
struct BadObjects {
  RawObject header;
  RawObject cipher;
  RawObject zip;
  RawObject sum;
};
BadObjects MakeBadObjects();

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
