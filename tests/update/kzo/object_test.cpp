/*
 * Tests that KZO objects pack into a 128-byte header followed by data, and that unpacking turns
 * the stored bytes back into plain data whether they are kept as they are, enciphered, compressed,
 * or both. Packed headers and data are checked byte by byte against independent helpers. The test
 * writer `RawObject` builds the wire bytes that `Unpack` and `UnpackData` are fed, including
 * deliberately broken ones. Deciphering is also exercised across several window sizes set with
 * `ObjectDecoder::SetWindowForTest`, and that test sets the window back to 0 when it is done.
 */
#include "kzo/object.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <sstream>
#include <string>

#include "kzo/decipher.h"
#include "kzo/error.h"
#include "kzo/object_decoder.h"
#include "kzo_test_support.h"
#include "settings.h"
#include "ssl_ptr.h"
#include "support/error_category.h"
#include "support/files.h"
#include "support/le32.h"

namespace update::kzo {
namespace {

using error::Code;
using kzo_test::RawObject;

// Builds `size` bytes of repetitive text lines whose numbers come from a seeded linear
// congruential step, so the result is deterministic and deflates well.
std::string Text(size_t size, unsigned seed = 1) {
  std::string s;
  s.reserve(size);
  unsigned x = seed;
  while (s.size() < size) {
    x = x * 1103515245u + 12345u;
    s += "line " + std::to_string(x % 1000) + " of compressible text\n";
  }
  // The last line is usually longer than the remaining room, so the text is cut to exactly `size`
  // bytes, possibly in the middle of a line.
  s.resize(size);
  return s;
}

// A zlib stream of stored blocks, the last one of 1000 bytes; with `break_last` its length check
// fails, which inflate reports as soon as it reads that block's header.
std::string StoredBlocks(const std::string& data, bool break_last) {
  // Writes the two zlib header bytes, then uncompressed (stored) deflate blocks, then the Adler-32
  // trailer.
  std::string out = "\x78\x01";
  for (size_t at = 0; at < data.size();) {
    const size_t left = data.size() - at;
    // The last 1000 bytes are always kept for the final block. For 200000 bytes the blocks are
    // 60000, 60000, 60000, 19000 and 1000; with 1000 bytes or fewer there is a single block.
    const size_t n = left <= 1000 ? left : std::min<size_t>(left - 1000, 60000);
    const bool last = at + n == data.size();
    const uint16_t length = static_cast<uint16_t>(n);
    // A valid stored block carries its length followed by the length's one's complement; writing
    // the length twice breaks that check.
    const uint16_t check = last && break_last ? length : static_cast<uint16_t>(~length);
    // The block header byte holds only the final-block bit; the type bits stay zero, which means a
    // stored block.
    out += static_cast<char>(last ? 1 : 0);
    for (uint16_t v : {length, check}) {
      out += static_cast<char>(v & 0xFF);
      out += static_cast<char>(v >> 8);
    }
    out.append(data, at, n);
    at += n;
  }
  // zlib's trailer is the Adler-32 of the uncompressed data, written most significant byte first.
  const uLong sum = adler32(adler32(0L, Z_NULL, 0),
                            reinterpret_cast<const Bytef*>(data.data()),
                            static_cast<uInt>(data.size()));
  for (int shift : {24, 16, 8, 0}) out += static_cast<char>((sum >> shift) & 0xFF);
  return out;
}

// Deterministic bytes that do not compress; each byte is the top byte of a linear congruential
// state, so the seed fully decides the output.
std::string Noise(size_t size, unsigned seed = 7) {
  std::string s(size, '\0');
  unsigned x = seed;
  for (auto& c : s) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

// Views the string's bytes as a header; the pointer stays valid only while `bytes` lives
// unchanged, and the string must hold at least 128 bytes.
const object_hdr* Header(const std::string& bytes) {
  return reinterpret_cast<const object_hdr*>(bytes.data());
}

using test_support::Get32;

class ObjectTest : public ::testing::Test {
 protected:
  // Loads the crypto providers so DES-CBC is available, and empties the captured log so
  // `LoggedLines` sees only this test's lines.
  void SetUp() override {
    kzo_test::LoadProviders();
    kzo_test::ClearLog();
  }
};

TEST(ProtocolCategoryTest, NameAndMessages) {
  // The messages are listed in code-value order starting from 0; the trailing values are ones that
  // have no message of their own in that list.
  test_support::ExpectCategory(error::protocol_category, "protocol", {
      "no error",
      "failed to pack KZO object",
      "failed to encrypt KZO object data",
      "truncated KZO object data",
      "failed to decrypt KZO object data",
      "failed to unzip KZO object data",
      "object data does not match the data checksum",
      "bad KZO package header",
      "bad KZO object header",
      "truncated KZO package",
      "missing package parameter line ending",
      "invalid package parameters",
      "object data longer than its bound",
      "KZO object data offset below the object header's 128 bytes",
  }, {14, -1, 1000});
  // `bad_package_header` is the eighth message above, so its value is 7.
  std::error_code ec = error::Code::bad_package_header;
  EXPECT_EQ(ec.value(), 7);
  EXPECT_EQ(&ec.category(), &error::protocol_category());
}

TEST(ObjectFieldsTest, NewObject) {
  // The construction time is read before and after, so a version stamp taken as the minute changes
  // still matches one of the two.
  const std::time_t before = std::time(nullptr);
  Object object;
  const std::time_t after = std::time(nullptr);
  EXPECT_EQ(object.Type(), "");
  EXPECT_EQ(object.Description(), "");
  EXPECT_EQ(object.Firmware(), "");
  EXPECT_EQ(object.Data(), "");
  ASSERT_EQ(object.Version().size(), 20u);
  // A new object's version is ten zeros followed by its creation time in UTC as yymmddHHMM.
  EXPECT_EQ(object.Version().substr(0, 10), "0000000000");
  auto stamp = [](std::time_t t) {
    std::tm utc{};
    gmtime_r(&t, &utc);
    char buf[16];
    std::strftime(buf, sizeof(buf), "%y%m%d%H%M", &utc);
    return std::string(buf);
  };
  const std::string version_time = object.Version().substr(10);
  EXPECT_TRUE(version_time == stamp(before) || version_time == stamp(after)) << version_time;
}

// The cases show that the ID is firmware, then type, then version characters 17 to 19, then 15 and
// 16. For "000000000000000AB123" that gives "123AB". A version shorter than 20 characters, or an
// empty firmware or type, gives an empty ID.
TEST(ObjectFieldsTest, IDCases) {
  struct Case {
    const char* firmware;
    const char* type;
    const char* version;
    const char* id;
  } cases[] = {
      {"07002000", "VVEN", "00000000000000000041", "07002000VVEN04100"},
      {"07002000", "VVDB", "000000000000000AB123", "07002000VVDB123AB"},
      {"07002000", "VVEN", "0000000000000000004", ""},  // 19 characters
      {"", "VVEN", "00000000000000000041", ""},
      {"07002000", "", "00000000000000000041", ""},
      {"07", "V", "00000000000000000041xyz", "07V041" "00"},
  };
  for (const auto& c : cases) {
    Object object;
    object.SetFirmware(c.firmware);
    object.SetType(c.type);
    object.SetVersion(c.version);
    EXPECT_EQ(object.ID(), c.id) << c.firmware << "/" << c.type << "/" << c.version;
  }
  EXPECT_EQ(Object().ID(), "");
}

// The object types and their descriptions, as the protocol's table lists them (object_types.txt,
// one "TYPE<tab>description" a line), and what is not a type.
TEST(ObjectFieldsTest, DescribeTable) {
  std::istringstream table(test_support::ReadFile(test_support::SourceDir() + "/tests/update/kzo/object_types.txt"));
  std::size_t types = 0;
  // Each line of the table is read up to the tab as the type and up to the newline as the
  // description; the count goes up once per line read.
  for (std::string type, description; std::getline(table, type, '\t') && std::getline(table, description); ++types) {
    EXPECT_STREQ(Object::Describe(type.c_str()), description.c_str()) << type;
  }
  EXPECT_EQ(types, 18u);
  // The lookup is exact: lowercase, shorter, longer and empty names all fall back to the unknown
  // description.
  for (const char* other : {"kzoc", "KZO", "KZOCX", ""}) {
    EXPECT_STREQ(Object::Describe(other), "unknown object") << other;
  }
}

// Packs objects of sizes around the cipher block and the 64 KiB step, then checks every header
// field and the cipher text, and unpacks the result back.
TEST_F(ObjectTest, PackedSizesAndHeader) {
  // n plain bytes become 8 * (n / 8 + 1) enciphered bytes.
  for (size_t n : {0, 1, 7, 8, 9, 31, 32, 33, 65535, 65536, 65537, 131072}) {
    SCOPED_TRACE(n);
    Object object;
    object.SetType("VVEN");
    object.SetDescription("Velkarin Engine Executables");
    object.SetVersion("00000000000000000041");
    object.SetFirmware("07002000");
    const std::string plain = Noise(n);
    object.SetData(plain);
    // The packer's buffer bound must at least cover the padded cipher text; for n = 8 that is 16
    // bytes, a whole pad block.
    EXPECT_GE(object.MaxPackedDataSize(n), (n / 8 + 1) * 8);
    std::string out = "stale";
    std::error_code ec;
    object.Pack(out, ec);
    ASSERT_FALSE(ec) << ec.message();
    const size_t packed = (n / 8 + 1) * 8;
    ASSERT_EQ(out.size(), 128 + packed);
    EXPECT_EQ(out.substr(0, 4), "VVEN");
    EXPECT_EQ(out.substr(4, 20), "Velkarin Engine Exec");  // cut at the field's width
    EXPECT_EQ(out.substr(24, 20), "00000000000000000041");
    // The flags word: a packed object is always written as enciphered only (0x10000), never
    // compressed.
    EXPECT_EQ(Get32(out, 44), 0x10000u);
    EXPECT_EQ(Get32(out, 48), packed);
    // The data offset is the header length itself, so the data follows the header directly.
    EXPECT_EQ(Get32(out, 52), 128u);
    EXPECT_EQ(out.substr(56, 8), "07002000");
    EXPECT_EQ(out.substr(64, 56), std::string(56, '\0'));
    // The checksum at offset 120 is the CRC-32 of the plain data, not of the cipher text.
    EXPECT_EQ(Get32(out, 120), kzo_test::Crc(plain));
    EXPECT_TRUE(ObjectFormat::HasValidHeader(Header(out)));
    // The cipher text must equal an independent DES-CBC encryption of the plain data under the
    // protocol key and IV.
    EXPECT_EQ(out.substr(128), kzo_test::DesCbc(plain));

    // Unpacking must reproduce the data and the fields, with the description already cut to its 20
    // bytes.
    Object back;
    back.Unpack(Header(out), ec);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(back.Data(), plain);
    EXPECT_EQ(back.ID(), "07002000VVEN04100");
    EXPECT_EQ(back.Description(), "Velkarin Engine Exec");
  }
}

TEST_F(ObjectTest, EmptyDataPacksToOneBlockWithChecksumZero) {
  Object object;
  std::string out;
  std::error_code ec;
  object.Pack(out, ec);
  ASSERT_FALSE(ec);
  // No data still gives one 8-byte pad block, 128 + 8 = 136 bytes.
  ASSERT_EQ(out.size(), 136u);
  EXPECT_EQ(Get32(out, 48), 8u);
  EXPECT_EQ(Get32(out, 120), 0u);
  // An unset firmware is written as eight zero bytes.
  EXPECT_EQ(out.substr(56, 8), std::string(8, '\0'));
}

TEST_F(ObjectTest, ShortTextFieldsArePaddedWithZeros) {
  Object object;
  object.SetType("KZ");
  object.SetDescription("abc");
  object.SetVersion("1");
  object.SetFirmware("0700");
  std::string out;
  std::error_code ec;
  object.Pack(out, ec);
  ASSERT_FALSE(ec);
  EXPECT_EQ(out.substr(0, 4), std::string("KZ\0\0", 4));
  // Text fields shorter than their width are padded with NUL bytes, not spaces.
  EXPECT_EQ(out.substr(4, 20), std::string("abc") + std::string(17, '\0'));
  EXPECT_EQ(out.substr(24, 20), std::string("1") + std::string(19, '\0'));
  EXPECT_EQ(out.substr(56, 8), std::string("0700\0\0\0\0", 8));
}

// Every flag combination, with data lengths at the edges of the cipher block and of the 64 KiB
// step: the stored bytes come from our own test writer, not from the program's encoder.
TEST_F(ObjectTest, UnpackEveryFlagCombination) {
  // Besides the four combinations of the enciphered (0x10000) and compressed (0x1) bits, the flags
  // include other bits and all ones; unpacking is expected to succeed for each of them.
  const uint32_t flag_sets[] = {0x0, 0x1, 0x10000, 0x10001, 0x100, 0x10101, 0x2, 0xFFFFFFFF,
                                0xFFFEFFFE};
  const size_t sizes[] = {1, 7, 8, 9, 4096, 65535, 65536, 65537, 65536 * 3, 65536 * 3 + 5};
  for (uint32_t flags : flag_sets) {
    for (size_t n : sizes) {
      for (bool text : {true, false}) {
        SCOPED_TRACE(testing::Message() << std::hex << flags << std::dec << " size " << n
                                        << (text ? " text" : " noise"));
        const std::string plain = text ? Text(n) : Noise(n);
        // `RawObject::With` writes the stored form the flags ask for, so the program's decoder is
        // checked against bytes it did not produce.
        RawObject raw = RawObject::With(plain, flags);
        const std::string bytes = raw.Bytes();
        Object object;
        std::error_code ec;
        object.Unpack(Header(bytes), ec);
        ASSERT_FALSE(ec) << ec.message();
        EXPECT_TRUE(object.Data() == plain);
      }
    }
  }
}

// The SHA-256 asked for is computed with the checksum over the plain data, in slices: checked
// against OpenSSL's one-shot digest of the same bytes, across the slice size and for no data.
TEST_F(ObjectTest, DigestAskedForIsThePlainDataDigest) {
  const size_t sizes[] = {0, 1, 65535, 65536, 65537, 65536 * 3 + 5};
  for (size_t n : sizes) {
    SCOPED_TRACE(n);
    const std::string plain = Noise(n);
    // No data at all is stored as it is: no bytes after the header.
    const std::string wire = RawObject::With(plain, n == 0 ? 0 : 0x10001).Bytes();
    ASSERT_EQ(wire.size() == 128, n == 0);
    unsigned char expected[32];
    unsigned int length = 0;
    ASSERT_EQ(EVP_Digest(plain.data(), plain.size(), expected, &length, EVP_sha256(), nullptr), 1);
    Object object;
    // The digest has to be asked for before `Unpack`; it is computed while the data is unpacked.
    object.ComputeDigest();
    std::error_code ec;
    object.Unpack(Header(wire), ec);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(std::memcmp(object.DataDigest().data(), expected, 32), 0);
    // Not asked for: not computed.
    Object plain_only;
    plain_only.Unpack(Header(wire), ec);
    EXPECT_EQ(plain_only.DataDigest(), (std::array<uint8_t, 32>{}));
  }
}

// Stored lengths at exact multiples of 64 KiB: the cipher's last chunk is a whole chunk, so the
// pad bytes are stripped from a full chunk, and (compressed) one CBC stream feeds one inflate
// stream across several chunks.
TEST_F(ObjectTest, StoredLengthAtMultiplesOf64KiB) {
  for (size_t chunks : {1, 2, 3}) {
    // For one chunk, stored is 65536 and the enciphered-only plain data is 65528 bytes.
    const size_t stored = chunks * 65536;
    // Enciphered only: plain = stored - 8 (a whole pad block).
    {
      const std::string plain = Noise(stored - 8);
      RawObject raw = RawObject::With(plain, 0x10000);
      ASSERT_EQ(raw.stored.size(), stored);
      std::string data;
      std::error_code ec;
      Object().UnpackData(raw.stored.data(), raw.stored.size(), 0x10000, data, ec);
      ASSERT_FALSE(ec) << ec.message();
      EXPECT_TRUE(data == plain);
    }
    // Enciphered and compressed: find a stored (level 0) zlib stream whose length is
    // stored - 8, so the cipher text is exactly `stored` bytes.
    {
      // Level 0 deflate of incompressible noise grows steadily with the input, so a binary search
      // on the input length can hit an exact output length.
      size_t lo = 1, hi = stored;
      std::string plain, deflated;
      while (lo <= hi) {
        size_t mid = (lo + hi) / 2;
        plain = Noise(mid);
        deflated = kzo_test::Deflate(plain, 0);
        if (deflated.size() == stored - 8) break;
        if (deflated.size() < stored - 8) lo = mid + 1; else hi = mid - 1;
      }
      ASSERT_EQ(deflated.size(), stored - 8);
      // Encrypting stored - 8 bytes, a whole number of blocks, adds one full pad block and yields
      // exactly `stored` bytes.
      const std::string cipher_text = kzo_test::DesCbc(deflated);
      ASSERT_EQ(cipher_text.size(), stored);
      std::string data;
      std::error_code ec;
      Object().UnpackData(cipher_text.data(), cipher_text.size(), 0x10001, data, ec);
      ASSERT_FALSE(ec) << ec.message();
      EXPECT_TRUE(data == plain);
    }
  }
}

using kzo_test::Symbols;

// Cipher text is deciphered window by window (a large window on several threads), each window
// chained to the last cipher block of the one before, the final block held back for the pad
// bytes' verdict. Whatever the window size, the outcome must be that of one stream: the same plain
// data appended, or the same error (bad pad bytes are reported before the data of the last
// 64 KiB chunk is inflated, and after everything before it).
TEST_F(ObjectTest, WindowEdgesDecipherAsOneStream) {
  constexpr size_t kMiB = size_t{1} << 20;
  // About 10 MiB of text, deflated at level 1, gives a cipher text longer than 4 MiB, which the
  // assertion below requires so that it spans several windows.
  const std::string text = Symbols(10 * kMiB + 5);
  const std::string zipped = kzo_test::Deflate(text, 1);
  const std::string inflatable = kzo_test::DesCbc(zipped);
  ASSERT_GT(inflatable.size(), 4 * kMiB);
  std::string bad_header = zipped;
  // Flipping a bit of the first zlib header byte makes the header check fail as soon as inflate
  // starts.
  bad_header[0] ^= 0x01;
  // Bad data that inflate sees at once, inside the last 64 KiB chunk and before the final block.
  const std::string late_bad = StoredBlocks(text.substr(0, 200000), true);
  // Keeps the broken final stored block, of 1000 bytes plus the trailer, well inside the last 64
  // KiB chunk rather than straddling the chunk before it.
  ASSERT_GT(late_bad.size() % (64 * 1024), 1100u);
  const std::string noise = Noise(5 * kMiB + 3);
  const std::string deciphered_only = kzo_test::DesCbc(noise);
  const std::string small = Noise(1001);

  auto bad_pad = [](std::string cipher_text) {
    // The last byte of the block before the last flips the last plain byte: the pad count.
    cipher_text[cipher_text.size() - 9] ^= static_cast<char>(0xFF);
    return cipher_text;
  };
  struct Case {
    const char* name;
    std::string stored;
    int flags;
    std::string plain;  // when it unpacks
    std::error_code error;
    // Each case's bound on the plain data; only the "past the bound" case lowers it, to one byte
    // under the text's length.
    size_t max = ObjectFormat::kMaxDataSize;
  };
  const Case large[] = {
      {"inflated", inflatable, 0x10001, text, {}},
      {"deciphered, ends on a stretch", kzo_test::DesCbc(noise.substr(0, 5 * kMiB - 8)), 0x10000,
       noise.substr(0, 5 * kMiB - 8), {}},
      {"deciphered, last chunk only the pad block", kzo_test::DesCbc(noise.substr(0, 5 * kMiB)),
       0x10000, noise.substr(0, 5 * kMiB), {}},
      {"deciphered, ends inside a block", deciphered_only, 0x10000, noise, {}},
      {"bad pad bytes", bad_pad(deciphered_only), 0x10000, "", error::Code::decrypt_failed},
      {"stored blocks", kzo_test::DesCbc(StoredBlocks(text.substr(0, 200000), false)), 0x10001,
       text.substr(0, 200000), {}},
      {"bad pad bytes and bad data in the final block", bad_pad(inflatable), 0x10001, "",
       error::Code::decrypt_failed},
      {"bad data in the last chunk", kzo_test::DesCbc(late_bad), 0x10001, "",
       error::Code::unzip_failed},
      {"bad pad bytes and bad data in the last chunk", bad_pad(kzo_test::DesCbc(late_bad)),
       0x10001, "", error::Code::decrypt_failed},
      {"bad data first, then bad pad bytes", bad_pad(kzo_test::DesCbc(bad_header)), 0x10001, "",
       error::Code::unzip_failed},
      {"not whole blocks", deciphered_only.substr(0, deciphered_only.size() - 3), 0x10000, "",
       error::Code::decrypt_failed},
      {"past the bound", inflatable, 0x10001, "", error::Code::data_too_long, text.size() - 1},
  };
  const Case tiny[] = {
      {"small", kzo_test::DesCbc(small), 0x10000, small, {}},
      {"small, inflated", kzo_test::DesCbc(kzo_test::Deflate(small)), 0x10001, small, {}},
      {"one block", kzo_test::DesCbc("1234567"), 0x10000, "1234567", {}},
      {"small, bad pad bytes", bad_pad(kzo_test::DesCbc(small)), 0x10000, "",
       error::Code::decrypt_failed},
  };
  struct Windows {
    const char* name;
    size_t window;
    const Case* cases;
    size_t count;
  };
  // A window of 0 keeps the program's own size. Windows of one and three blocks are run only on
  // the small cases.
  const Windows runs[] = {
      {"the program's window", 0, large, std::size(large)},
      {"windows of 3 MiB and a block", 3 * kMiB + 8, large, std::size(large)},
      {"windows a block short of a chunk", 64 * 1024 - 8, large, std::size(large)},
      {"windows a block past a chunk", 64 * 1024 + 8, large, std::size(large)},
      {"windows of one block", 8, tiny, std::size(tiny)},
      {"windows of three blocks", 24, tiny, std::size(tiny)},
  };
  for (const auto& run : runs) {
    SCOPED_TRACE(run.name);
    // The window is a process-wide setting; it is restored to 0 after the loop so that later tests
    // run with the program's own window.
    ObjectDecoder::SetWindowForTest(run.window);
    for (size_t i = 0; i < run.count; ++i) {
      const auto& c = run.cases[i];
      SCOPED_TRACE(c.name);
      // The output starts non-empty so the check below also proves that the data is appended and
      // not assigned.
      std::string walked = "old:";
      std::error_code ec;
      Object().UnpackData(c.stored.data(), c.stored.size(), c.flags, walked, ec, c.max);
      EXPECT_EQ(ec, c.error) << ec.message();
      if (!c.error) {
        EXPECT_TRUE(walked == "old:" + c.plain);
      }
    }
  }
  ObjectDecoder::SetWindowForTest(0);
}

// Deciphering in stretches gives the one-stream plain text, with workers or with none (threads
// that cannot be had leave the work to the thread that waits for it).
TEST(StretchDecipherTest, SameAsOneStreamWithAndWithoutWorkers) {
  kzo_test::LoadProviders();
  // Plain data of three whole stretches plus 4096 bytes; 4096 is a multiple of 8, so the cipher
  // text ends in a full pad block.
  const std::string plain = Noise(3 * StretchDecipher::kStretch + 4096);
  const std::string cipher_text = kzo_test::DesCbc(plain);
  const CipherPtr cipher(EVP_CIPHER_fetch(nullptr, "DES-CBC", nullptr));
  ASSERT_NE(cipher, nullptr);
  const auto* key = reinterpret_cast<const unsigned char*>(settings::protocol_des_key);
  const auto* iv = reinterpret_cast<const unsigned char*>(settings::protocol_des_iv);
  for (size_t threads : {0, 1, 3, 8}) {
    SCOPED_TRACE(threads);
    // Whole blocks only: the pad block stays out.
    std::string data = cipher_text.substr(0, cipher_text.size() - 8);
    StretchDecipher stretches(cipher.get(), key, iv, reinterpret_cast<unsigned char*>(&data[0]),
                              data.size());
    stretches.Start(threads);
    // Three full stretches plus the 4096-byte remainder make four stretches.
    ASSERT_EQ(stretches.Count(), 4u);
    for (size_t i = 0; i < stretches.Count(); ++i) ASSERT_TRUE(stretches.Wait(i));
    // The last stretch ends exactly at the end of the buffer, which is deciphered in place.
    EXPECT_EQ(stretches.End(3), data.size());
    EXPECT_TRUE(data == plain.substr(0, data.size()));
  }
}

TEST_F(ObjectTest, UnpackDataAppendsExceptStoredAsIs) {
  std::error_code ec;
  std::string out = "old:";
  const std::string raw = "raw bytes";
  // Data stored as it is (flags 0) replaces the output's old contents, while deciphered or
  // inflated data is appended to it, as the next two cases show.
  Object().UnpackData(raw.data(), raw.size(), 0, out, ec);
  EXPECT_EQ(out, "raw bytes");
  out = "old:";
  const std::string cipher = kzo_test::DesCbc("plain");
  Object().UnpackData(cipher.data(), cipher.size(), 0x10000, out, ec);
  EXPECT_EQ(out, "old:plain");
  out = "old:";
  const std::string zipped = kzo_test::Deflate("plain");
  Object().UnpackData(zipped.data(), zipped.size(), 1, out, ec);
  EXPECT_EQ(out, "old:plain");
}

// Flips the lowest and the highest bit of each of the 128 header bytes, checksum bytes included;
// each change must be caught by the header check.
TEST_F(ObjectTest, HeaderBitFlipsAreRejected) {
  RawObject raw = RawObject::With("some data", 0x10000);
  raw.description = "fields stay";
  const std::string good = raw.Bytes();
  for (size_t byte = 0; byte < 128; ++byte) {
    for (int bit : {0, 7}) {
      std::string bytes = good;
      bytes[byte] = static_cast<char>(bytes[byte] ^ (1 << bit));
      Object object;
      object.SetDescription("untouched");
      std::error_code ec;
      object.Unpack(Header(bytes), ec);
      EXPECT_EQ(ec, error::Code::bad_object_header) << byte << ":" << bit;
      // A rejected header must leave the object's fields as they were.
      EXPECT_EQ(object.Description(), "untouched");
    }
  }
  // A rejected header writes no log line.
  EXPECT_TRUE(kzo_test::LoggedLines().empty());
}

TEST_F(ObjectTest, TextFieldsAsReceived) {
  RawObject raw = RawObject::With("x", 0);
  raw.type = std::string("A\0B", 3);
  raw.description = "abcdefghijklmnopqrstuvwxyz";  // cut to 20 on the wire
  raw.version = "123";
  raw.firmware = std::string("07\0", 3);
  std::string bytes = raw.Bytes();
  Object object;
  std::error_code ec;
  object.Unpack(Header(bytes), ec);
  ASSERT_FALSE(ec);
  // The type keeps its interior NUL and all four bytes, including the trailing padding.
  EXPECT_EQ(object.Type(), std::string("A\0B\0", 4));
  EXPECT_EQ(object.Description(), "abcdefghijklmnopqrst");
  // Version and firmware come back at their full widths, NUL padding included, while the
  // description below is cut at its first NUL.
  EXPECT_EQ(object.Version(), std::string("123") + std::string(17, '\0'));
  EXPECT_EQ(object.Firmware(), std::string("07") + std::string(6, '\0'));

  raw.description = std::string("abc\0efg", 7);
  bytes = raw.Bytes();
  // The same object is reused; a successful unpack replaces its description.
  object.Unpack(Header(bytes), ec);
  ASSERT_FALSE(ec);
  EXPECT_EQ(object.Description(), "abc");
}

TEST_F(ObjectTest, LogsProcessingLine) {
  RawObject raw = RawObject::With("x", 0);
  raw.description = "Velkarin Engine";
  raw.type = "VVEN";
  const std::string bytes = raw.Bytes();
  Object object;
  std::error_code ec;
  object.Unpack(Header(bytes), ec);
  ASSERT_FALSE(ec);
  auto lines = kzo_test::LoggedLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, 6);
  // The line gives the object's ID, built from the default firmware, type and version that
  // `RawObject` writes, followed by the description; level 6 is the log level checked here.
  EXPECT_EQ(lines[0].message, "Processing object 07002000VVEN04100: Velkarin Engine");
  // The recorded source path must point into the object code, not into the test.
  EXPECT_NE(lines[0].path.find("update/src/kzo/object"), std::string::npos) << lines[0].path;
}

TEST_F(ObjectTest, EmptyDataSkipsChecksum) {
  RawObject raw;
  raw.flags = 0x10001;
  raw.stored = "";
  // A checksum that could not match is still accepted, because there is no stored data for it to
  // check.
  raw.data_checksum = 0xDEADBEEF;
  const std::string bytes = raw.Bytes();
  Object object;
  std::error_code ec;
  object.Unpack(Header(bytes), ec);
  EXPECT_FALSE(ec);
  EXPECT_EQ(object.Data(), "");
}

TEST_F(ObjectTest, BadStoredData) {
  const std::string plain = Text(100000);
  const std::string zipped = kzo_test::Deflate(plain);
  struct Case {
    const char* name;
    uint32_t flags;
    std::string stored;
    uint32_t checksum;
    std::error_code unpack_data;  // what UnpackData says
    std::error_code unpack;       // what Unpack says
  };
  // The first block of a longer cipher text deciphers to "12345670": its last byte is no pad
  // count.
  const std::string bad_pad = kzo_test::DesCbc("12345670").substr(0, 8);
  // Replacing the zlib header with the gzip magic bytes makes the stream unreadable as zlib.
  std::string gzip_header = zipped;
  gzip_header[0] = '\x1f';
  gzip_header[1] = '\x8b';
  const Case cases[] = {
      {"cipher text not a multiple of 8", 0x10000, kzo_test::DesCbc(plain).substr(0, 4095),
       kzo_test::Crc(plain), error::Code::decrypt_failed, error::Code::decrypt_failed},
      {"cipher text of 7 bytes", 0x10000, std::string(7, 'x'), 0, error::Code::decrypt_failed,
       error::Code::decrypt_failed},
      {"wrong pad bytes", 0x10000, bad_pad, 0, error::Code::decrypt_failed,
       error::Code::decrypt_failed},
      {"wrong zlib header", 0x1, "\x08" + zipped.substr(1), kzo_test::Crc(plain),
       error::Code::unzip_failed, error::Code::unzip_failed},
      {"gzip is not zlib", 0x1, gzip_header, kzo_test::Crc(plain), error::Code::unzip_failed,
       error::Code::unzip_failed},
      {"deciphered but not zlib", 0x10001, kzo_test::DesCbc(plain), kzo_test::Crc(plain),
       error::Code::unzip_failed, error::Code::unzip_failed},
      {"stream cut short", 0x1, zipped.substr(0, zipped.size() / 2), kzo_test::Crc(plain),
       std::error_code(), error::Code::data_checksum},
      {"enciphered stream cut short", 0x10001, kzo_test::DesCbc(zipped.substr(0, 999)),
       kzo_test::Crc(plain), std::error_code(), error::Code::data_checksum},
      {"checksum mismatch", 0x0, plain, kzo_test::Crc(plain) ^ 1, std::error_code(),
       error::Code::data_checksum},
      {"trailing bytes after the zlib stream", 0x1, zipped + "junk", kzo_test::Crc(plain),
       std::error_code(), std::error_code()},
  };
  // Each case is run twice, as bare stored bytes through `UnpackData` and wrapped in an object
  // through `Unpack`. A stream cut short inflates without error, and only the object's checksum
  // catches it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    std::string data;
    Object().UnpackData(c.stored.data(), c.stored.size(), static_cast<int>(c.flags), data, ec);
    EXPECT_EQ(ec, c.unpack_data) << ec.message();

    RawObject raw;
    raw.flags = c.flags;
    raw.stored = c.stored;
    raw.data_checksum = c.checksum;
    raw.description = "fields";
    const std::string bytes = raw.Bytes();
    Object object;
    // Bytes after the end of the zlib stream are ignored, which is why the last case passes both
    // ways.
    object.Unpack(Header(bytes), ec);
    EXPECT_EQ(ec, c.unpack) << ec.message();
    EXPECT_EQ(object.Description(), "fields");  // taken before the data is looked at
  }
}

// The TLS transport on the same thread classifies its failures by OpenSSL's error queue: a
// rejected cipher text must leave nothing there.
TEST_F(ObjectTest, DecipherFailureLeavesNoOpenSSLErrors) {
  // Clears errors left by earlier code, so that any entry found below comes from the decipher.
  ERR_clear_error();
  // Three rejected inputs: seven bytes, not a whole block; one block whose pad count is wrong; and
  // eight blocks of the same byte, which the test expects to fail the pad check too.
  for (const std::string& stored :
       {std::string(7, 'x'), kzo_test::DesCbc("12345670").substr(0, 8), std::string(64, 'y')}) {
    std::string data;
    std::error_code ec;
    Object().UnpackData(stored.data(), stored.size(), 0x10000, data, ec);
    EXPECT_EQ(ec, error::Code::decrypt_failed);
    EXPECT_EQ(ERR_peek_error(), 0u);
  }
}

TEST_F(ObjectTest, InflatedSizeIsBounded) {
  // One mebibyte of a single letter deflates to well under a five-hundredth of its size, which the
  // assertion below checks.
  const std::string plain(1 << 20, 'z');  // about 1000:1
  const std::string zipped = kzo_test::Deflate(plain, 9);
  ASSERT_LT(zipped.size(), plain.size() / 500);
  for (uint32_t flags : {0x1u, 0x10001u}) {
    const std::string stored = flags & 0x10000 ? kzo_test::DesCbc(zipped) : zipped;
    std::error_code ec;
    std::string data;
    Object().UnpackData(stored.data(), stored.size(), static_cast<int>(flags), data, ec,
                        plain.size() - 1);
    EXPECT_EQ(ec, error::Code::data_too_long);
    EXPECT_LT(data.size(), plain.size());
    data.clear();
    Object().UnpackData(stored.data(), stored.size(), static_cast<int>(flags), data, ec,
                        plain.size());
    EXPECT_FALSE(ec);
    EXPECT_EQ(data.size(), plain.size());
  }
}

TEST_F(ObjectTest, DataChecksumHelper) {
  EXPECT_EQ(Object::GetDataChecksum("", 0), 0u);
  // The checksum is the standard CRC-32; empty input gives 0.
  EXPECT_EQ(Object::GetDataChecksum("123456789", 9), 0xCBF43926u);  // the CRC-32 check value
}

// `SetHeader` fills in the header checksum at offset 124 so that `HasValidHeader` accepts the
// header.
TEST_F(ObjectTest, SetHeaderWritesSaltedChecksum) {
  object_hdr header;
  std::memset(&header, 0, sizeof(header));
  std::memcpy(header.type, "KZOC", 4);
  ObjectFormat::SetHeader(&header);
  EXPECT_TRUE(ObjectFormat::HasValidHeader(&header));
  std::string bytes(reinterpret_cast<const char*>(&header), 128);
  // The checksum is the CRC-32 of the first 124 header bytes followed by a fixed four-byte salt,
  // rather than of the header bytes alone.
  std::string salted = bytes.substr(0, 124) + "R7kW";
  EXPECT_EQ(Get32(bytes, 124), kzo_test::Crc(salted));
}

}  // namespace
}  // namespace update::kzo
