// Shared helpers of the protocol tests: fixtures, large streams made in a moment, the resident
// peak, and objects that fail each of their own checks, all written with the wire writer of
// tests/support (kzo_writer.h).
#pragma once

#include <cstdint>
#include <string>

#include "support/captured_log.h"
#include "support/kzo_writer.h"

namespace kzo_test {

using test_support::ClearLog;
using test_support::LoggedLines;

std::string ReadFixture(const std::string& name);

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

}  // namespace kzo_test
