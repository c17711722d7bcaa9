/*
 * Test helpers that read golden fixtures from the source tree, produce fixed pseudo-random symbol
 * data, build zlib streams and CRCs for huge zero runs cheaply, measure peak resident memory
 * through /proc, and make one broken object per object check. `DeflatedZeros` and `CrcOfZeros` use
 * the same 64 KiB piece size, so a test can pair a stream with the checksum of its data. Calling
 * `ResetPeakResident` before a step and `PeakResidentBytes` after it measures that step's peak.
 */
#include "kzo_test_support.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "c_ptr.h"
#include "support/files.h"

namespace kzo_test {

// With a fixed seed and a shift-xor generator, every run and every build gets the same string.
std::string Symbols(size_t size) {
  std::string s(size, '\0');
  uint64_t x = 88172645463325252ull;
  for (char& c : s) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = "abcdefghijkl"[x % 12];
  }
  return s;
}

// A missing fixture throws instead of returning empty input that could pass as an empty package.
std::string ReadFixture(const std::string& name) {
  std::string path = test_support::SourceDir() + "/tests/update/kzo/golden/" + name;
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path);
  std::ostringstream data;
  data << in.rdbuf();
  return data.str();
}

namespace {

constexpr size_t kZeroPiece = 64 * 1024;

// Runs deflate over `size` bytes with `flush` and returns what it wrote.
std::string DeflateStep(z_stream& z, const char* in, size_t size, int flush) {
  std::string out;
  char buffer[1 << 16];
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in));
  z.avail_in = static_cast<uInt>(size);
  // Deflate is called again while it fills the whole buffer, since it may have more to write; it
  // stops once room is left over.
  do {
    z.next_out = reinterpret_cast<Bytef*>(buffer);
    z.avail_out = sizeof(buffer);
    if (deflate(&z, flush) == Z_STREAM_ERROR) throw std::runtime_error("deflate failed");
    out.append(buffer, sizeof(buffer) - z.avail_out);
  } while (z.avail_out == 0);
  return out;
}

}  // namespace

std::string DeflatedZeros(size_t size) {
  const std::string zeros(kZeroPiece, '\0');
  z_stream z{};
  if (deflateInit(&z, 9) != Z_OK) throw std::runtime_error("deflateInit failed");
  std::string stream;
  std::string repeated;  // one full piece after a full flush
  for (size_t done = 0; done < size;) {
    const size_t piece = std::min(kZeroPiece, size - done);
    // Only the first piece, the second piece and a short tail go through deflate; the second
    // piece's output is cached and copied for later full pieces. For example, 200 KiB runs as
    // piece one deflated, piece two deflated and cached, piece three copied, then an 8 KiB tail
    // deflated. Because deflate never sees the copied pieces, its checksum must be patched.
    if (done > 0 && piece == kZeroPiece) {
      if (repeated.empty()) repeated = DeflateStep(z, zeros.data(), piece, Z_FULL_FLUSH);
      stream += repeated;
    } else {
      stream += DeflateStep(z, zeros.data(), piece, Z_FULL_FLUSH);
    }
    done += piece;
  }
  stream += DeflateStep(z, nullptr, 0, Z_FINISH);
  deflateEnd(&z);
  // The trailer's Adler-32 covers only what deflate saw; over n zero bytes it is
  // (n mod 65521) << 16 | 1, stored big-endian.
  const uint32_t adler = static_cast<uint32_t>(size % 65521) << 16 | 1;
  // The last four bytes are overwritten. For size 0 no piece is written and the checksum is 1.
  for (int i = 0; i < 4; ++i) stream[stream.size() - 4 + i] = static_cast<char>(adler >> (24 - 8 * i));
  return stream;
}

// The full-piece CRC is computed once and chained with `crc32_combine`, so large sizes never hash
// every byte. Size 0 returns 0.
uint32_t CrcOfZeros(size_t size) {
  const std::string zeros(kZeroPiece, '\0');
  const uLong piece_crc = crc32_z(0L, reinterpret_cast<const Bytef*>(zeros.data()), kZeroPiece);
  uLong crc = 0;
  for (size_t done = 0; done < size;) {
    const size_t piece = std::min(kZeroPiece, size - done);
    const uLong this_crc =
        piece == kZeroPiece ? piece_crc
                            : crc32_z(0L, reinterpret_cast<const Bytef*>(zeros.data()), piece);
    crc = crc32_combine(crc, this_crc, static_cast<z_off_t>(piece));
    done += piece;
  }
  return static_cast<uint32_t>(crc);
}

// VmHWM is given in kB; if several lines match, the last one wins, and 0 is returned if none is
// found.
size_t PeakResidentBytes() {
  const base::FilePtr f(std::fopen("/proc/self/status", "r"));
  if (!f) throw std::runtime_error("cannot read /proc/self/status");
  char line[256];
  size_t kib = 0;
  while (std::fgets(line, sizeof(line), f.get())) {
    if (std::strncmp(line, "VmHWM:", 6) == 0) kib = std::strtoull(line + 6, nullptr, 10);
  }
  return kib * 1024;
}

void ResetPeakResident() {
  base::FilePtr f(std::fopen("/proc/self/clear_refs", "w"));
  if (!f) throw std::runtime_error("cannot open /proc/self/clear_refs");
  const bool written = std::fputs("5", f.get()) >= 0;
  // Closed here, for its result: the write reaches the kernel only when the buffer is flushed.
  if (std::fclose(f.release()) != 0 || !written) throw std::runtime_error("cannot reset the resident peak");
}

// Each object is broken in one place only: a header checksum flag, 13 bytes of stored cipher text,
// a zeroed first byte of its stored stream, and a data checksum with its low bit flipped.
BadObjects MakeBadObjects() {
  BadObjects bad{RawObject::Named("bad header"), RawObject::Named("bad cipher"),
                 RawObject::Named("bad zip", "data", 0x1), RawObject::Named("bad sum")};
  bad.header.break_header_checksum = true;
  bad.cipher.stored = std::string(13, 'x');
  bad.zip.stored[0] = 0;
  bad.sum.data_checksum ^= 1;
  return bad;
}

}  // namespace kzo_test

