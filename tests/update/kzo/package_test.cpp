#include "kzo/package.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <string>

#include "kzo/error.h"
#include "kzo_test_support.h"
#include "support/le32.h"

namespace update::kzo {
namespace {

using error::Code;
using kzo_test::RawObject;
using kzo_test::RawPackage;

using test_support::Get32;
using test_support::Set32;


std::vector<std::string> Descriptions(const Package& package) {
  std::vector<std::string> out;
  for (const auto& o : package.Objects()) out.push_back(o->Description());
  return out;
}

using Names = std::vector<std::string>;

class PackageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kzo_test::LoadProviders();
    kzo_test::ClearLog();
  }

  // Unpacks into a package that already holds an object from an earlier call.
  std::error_code Unpack(const std::string& bytes, Package& package) {
    std::error_code ec;
    package.Unpack(bytes, ec);
    return ec;
  }
};

TEST_F(PackageTest, PackEmpty) {
  Package package;
  std::string out = "stale";
  std::error_code ec;
  package.Pack(out, ec);
  ASSERT_FALSE(ec);
  ASSERT_EQ(out.size(), 64u);
  EXPECT_EQ(out.substr(0, 4), "ZQKV");
  EXPECT_EQ(out.substr(4, 8), std::string(8, '\0'));
  EXPECT_EQ(Get32(out, 12), 0u);
  EXPECT_EQ(Get32(out, 16), 0u);
  EXPECT_EQ(Get32(out, 20), 64u);
  EXPECT_EQ(out.substr(36, 24), std::string(24, '\0'));
  EXPECT_EQ(Get32(out, 60), kzo_test::Crc(out.substr(0, 60) + "M5tQ"));
  EXPECT_TRUE(PackageFormat::HasValidHeader(reinterpret_cast<const package_hdr*>(out.data())));

  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char year[8];
  std::strftime(year, sizeof(year), "%Y", &utc);
  const std::string stamp = out.substr(24, 12);
  EXPECT_EQ(stamp.find_first_not_of("0123456789"), std::string::npos) << stamp;
  EXPECT_EQ(stamp.substr(0, 4), year);
}

TEST_F(PackageTest, PackRoundTrip) {
  Package package;
  package.SetFirmware("0700200099");  // cut to 8 bytes
  auto command = package.AddObject();
  command->SetType("KZOC");
  command->SetDescription(Object::Describe("KZOC"));
  command->SetData(std::string("Protocol=2.0|Persistent=false\r\n\r\n"));
  auto extra = std::make_shared<Object>();
  extra->SetType("VVDB");
  extra->SetFirmware("07002000");
  extra->SetVersion("00000000000000000041");
  extra->SetData(std::string(200000, 'q'));
  package.AddObject(extra);
  ASSERT_EQ(package.Objects().size(), 2u);
  EXPECT_EQ(package.Objects()[1], extra);  // shared, not copied

  std::string out;
  std::error_code ec;
  package.Pack(out, ec);
  ASSERT_FALSE(ec);
  EXPECT_EQ(out.substr(4, 8), "07002000");
  EXPECT_EQ(Get32(out, 12), 2u);
  EXPECT_EQ(Get32(out, 16), out.size() - 64);
  EXPECT_EQ(Get32(out, 20), 64u);

  Package back;
  ec = Unpack(out, back);
  ASSERT_FALSE(ec) << ec.message();
  ASSERT_EQ(back.Objects().size(), 2u);
  EXPECT_EQ(back.Objects()[0]->Type(), "KZOC");
  EXPECT_EQ(back.Objects()[0]->Description(), "KZO Command");
  EXPECT_EQ(back.Objects()[0]->Version(), command->Version());
  EXPECT_EQ(back.Objects()[0]->Data(), command->Data());
  EXPECT_EQ(back.Objects()[1]->ID(), "07002000VVDB04100");
  EXPECT_EQ(back.Objects()[1]->Data(), extra->Data());
  // Both objects logged their processing line, from the object's source file.
  auto lines = kzo_test::LoggedLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].message, "Processing object 07002000VVDB04100: ");
}

struct TruncationCase {
  const char* name;
  std::string bytes;
  std::error_code error;
  Names kept;
};

// The order of the package checks: size, declared length, checksum; then the object walk.
TEST_F(PackageTest, ChecksInOrder) {
  RawPackage sound;
  sound.objects = {RawObject::Named("one"), RawObject::Named("two")};
  const std::string good = sound.Bytes();

  std::string bad_checksum_and_short = good.substr(0, 63);
  bad_checksum_and_short[0] ^= 1;

  RawPackage declares_more = sound;
  declares_more.total_from_body = false;
  declares_more.total_length = static_cast<uint32_t>(good.size() - 64 + 1);
  std::string declares_more_bad_checksum = declares_more.Bytes();
  declares_more_bad_checksum[61] ^= 1;

  RawPackage two_declared_one_present;
  two_declared_one_present.objects = {RawObject::Named("one")};
  two_declared_one_present.count_from_objects = false;
  two_declared_one_present.object_count = 2;

  // The second object's header is cut 10 bytes in; total_length covers only what is there.
  RawPackage cut_header;
  cut_header.objects = {RawObject::Named("one")};
  cut_header.count_from_objects = false;
  cut_header.object_count = 2;
  cut_header.extra = RawObject::Named("two").Bytes().substr(0, 10);

  // The second object's data runs one byte past the end.
  RawPackage cut_data;
  cut_data.objects = {RawObject::Named("one"), RawObject::Named("two")};
  std::string cut_data_bytes = cut_data.Bytes();
  cut_data_bytes.pop_back();
  Set32(cut_data_bytes, 16, static_cast<uint32_t>(cut_data_bytes.size() - 64));
  {
    std::string h = cut_data_bytes.substr(0, 60) + "M5tQ";
    Set32(cut_data_bytes, 60, kzo_test::Crc(h));
  }

  const TruncationCase cases[] = {
      {"empty input", "", error::Code::truncated_package, {"old"}},
      {"63 bytes, even with a bad checksum", bad_checksum_and_short, error::Code::truncated_package,
       {"old"}},
      {"total_length one byte too many", declares_more.Bytes(), error::Code::truncated_package,
       {"old"}},
      {"short and bad checksum: short wins", declares_more_bad_checksum,
       error::Code::truncated_package, {"old"}},
      {"bad checksum", [&] { std::string b = good; b[60] ^= 1; return b; }(),
       error::Code::bad_package_header, {"old"}},
      {"two declared, one present", two_declared_one_present.Bytes(), error::Code::truncated_object,
       {"one"}},
      {"second header cut", cut_header.Bytes(), error::Code::truncated_object, {"one"}},
      {"second object's data cut", cut_data_bytes, error::Code::truncated_object, {"one"}},
      {"sound", good, std::error_code(), {"one", "two"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Package package;
    package.AddObject()->SetDescription("old");
    std::error_code ec = Unpack(c.bytes, package);
    EXPECT_EQ(ec, c.error) << ec.message();
    EXPECT_EQ(Descriptions(package), c.kept);
  }
}

TEST_F(PackageTest, ExactlyAHeader) {
  RawPackage empty;
  Package package;
  package.AddObject();
  std::error_code ec = Unpack(empty.Bytes(), package);
  EXPECT_FALSE(ec);
  EXPECT_TRUE(package.Objects().empty());
}

TEST_F(PackageTest, EveryHeaderBitCounts) {
  RawPackage raw;
  raw.objects = {RawObject::Named("one")};
  const std::string good = raw.Bytes();
  for (size_t byte = 0; byte < 64; ++byte) {
    if (byte >= 16 && byte < 20) continue;  // total_length: a change there is a size error
    std::string bytes = good;
    bytes[byte] ^= 0x10;
    Package package;
    EXPECT_EQ(Unpack(bytes, package), error::Code::bad_package_header) << byte;
  }
}

TEST_F(PackageTest, MagicFirmwareTimestampAreNotLookedAt) {
  RawPackage raw;
  raw.magic = "ABCD";
  raw.firmware = "whatever";
  raw.timestamp = "not a time!!";
  raw.objects = {RawObject::Named("one")};
  Package package;
  EXPECT_FALSE(Unpack(raw.Bytes(), package));
  EXPECT_EQ(Descriptions(package), Names{"one"});
}

TEST_F(PackageTest, BadObjectIsDroppedAndLogged) {
  const kzo_test::BadObjects bad = kzo_test::MakeBadObjects();
  const struct {
    RawObject object;
    const char* message;
  } cases[] = {
      {bad.header, "Failed to unpack object: bad KZO object header"},
      {bad.cipher, "Failed to unpack object: failed to decrypt KZO object data"},
      {bad.zip, "Failed to unpack object: failed to unzip KZO object data"},
      {bad.sum, "Failed to unpack object: object data does not match the data checksum"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    kzo_test::ClearLog();
    RawPackage raw;
    raw.objects = {RawObject::Named("first"), c.object, RawObject::Named("third")};
    Package package;
    std::error_code ec = Unpack(raw.Bytes(), package);
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_EQ(Descriptions(package), (Names{"first", "third"}));
    int errors = 0;
    for (const auto& line : kzo_test::LoggedLines()) {
      if (line.level != 3) continue;
      ++errors;
      EXPECT_EQ(line.message, c.message);
      EXPECT_NE(line.path.find("update/src/kzo/"), std::string::npos) << line.path;
    }
    EXPECT_EQ(errors, 1);
  }
}

TEST_F(PackageTest, HeaderLengthIsHonoured) {
  RawPackage raw;
  raw.header_length = 80;
  raw.filler = std::string(16, '\xEE');
  raw.objects = {RawObject::Named("after the gap")};
  Package package;
  EXPECT_FALSE(Unpack(raw.Bytes(), package));
  EXPECT_EQ(Descriptions(package), Names{"after the gap"});

  // A header length past the end is an object past the end.
  raw.header_length = 0xFFFFFFF0;
  EXPECT_EQ(Unpack(raw.Bytes(), package), error::Code::truncated_object);
  EXPECT_TRUE(package.Objects().empty());
}

TEST_F(PackageTest, DataOffsetSkipsAGapAndExtraBytesAreIgnored) {
  RawObject gapped = RawObject::Named("gapped", "payload");
  gapped.gap = "12345678";
  gapped.data_offset = 136;
  RawPackage raw;
  raw.objects = {gapped, RawObject::Named("next")};
  raw.extra = "bytes after the last object";
  Package package;
  EXPECT_FALSE(Unpack(raw.Bytes(), package));
  ASSERT_EQ(Descriptions(package), (Names{"gapped", "next"}));
  EXPECT_EQ(package.Objects()[0]->Data(), "payload");
}

// Lengths from the wire are summed in 64 bits and checked against the bytes at hand; a walk
// that would not move forward ends at once.
TEST_F(PackageTest, HostileLengths) {
  // Data that would start inside its own header is named as such, not as data cut short.
  const std::error_code in_header = error::Code::data_in_header;
  const std::error_code truncated = error::Code::truncated_object;
  struct Case {
    const char* name;
    uint32_t data_offset;
    uint32_t data_length;
    std::error_code ec;
  } cases[] = {
      {"data offset 0, length 0", 0, 0, in_header},
      {"data offset 64", 64, 0, in_header},
      {"data offset 127", 127, 8, in_header},
      {"data offset wraps 32 bits", 0xFFFFFFFF, 2, truncated},
      {"data length wraps 32 bits", 128, 0xFFFFFFFF, truncated},
      {"data length one past the end", 128, 17, truncated},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawObject o = RawObject::Named("hostile");
    o.stored = std::string(16, 'x');
    o.data_offset = c.data_offset;
    o.data_length_from_stored = false;
    o.data_length = c.data_length;
    RawPackage raw;
    raw.objects = {RawObject::Named("first"), o};
    raw.count_from_objects = false;
    raw.object_count = 0xFFFFFFFF;
    Package package;
    const std::error_code ec = Unpack(raw.Bytes(), package);
    EXPECT_EQ(ec, c.ec) << ec.message();
    EXPECT_EQ(Descriptions(package), Names{"first"});
  }
}

TEST_F(PackageTest, InflatedSizeBoundDropsTheObject) {
  const std::string big(1 << 20, 'a');
  RawPackage raw;
  raw.objects = {RawObject::Named("small", "abc", 0x10001), RawObject::Named("big", big, 0x10001),
                 RawObject::Named("exact", std::string(4096, 'b'), 0x1)};
  Package package;
  std::error_code ec;
  package.Unpack(raw.Bytes(), ec, 4096);
  EXPECT_FALSE(ec);
  EXPECT_EQ(Descriptions(package), (Names{"small", "exact"}));
  std::vector<std::string> errors;
  for (const auto& line : kzo_test::LoggedLines()) {
    if (line.level == 3) errors.push_back(line.message);
  }
  EXPECT_EQ(errors, Names{"Refused object 07002000VVDB04100 version 00000000000000000041: cut "
                          "at its bound of 4096 bytes (" +
                          std::to_string(raw.objects[1].stored.size()) +
                          " stored bytes announced)"});

  // The default bound lets an ordinary object through.
  package.Unpack(raw.Bytes(), ec);
  EXPECT_FALSE(ec);
  EXPECT_EQ(Descriptions(package), (Names{"small", "big", "exact"}));
  EXPECT_EQ(ObjectFormat::kMaxDataSize, size_t{1} << 30);
}

// The plain data of all objects of one package together is bounded: an object that would take
// the total past the bound is dropped and logged as one past its own bound is, the objects before
// it stay and a later one that still fits is kept. Data stored without compression counts and is
// refused the same way, by its header alone.
TEST_F(PackageTest, PlainDataOfAPackageIsBounded) {
  RawPackage raw;
  raw.objects = {RawObject::Named("first", std::string(3000, 'a'), 0x10001),
                 RawObject::Named("crosses", std::string(2000, 'b'), 0x1),
                 RawObject::Named("stored", std::string(500, 'c'), 0x10000),
                 RawObject::Named("crosses too", std::string(1000, 'd'), 0x10001),
                 RawObject::Named("fits", std::string(500, 'e'), 0x1),
                 RawObject::Named("stored past", std::string(100, 'f'), 0x0),
                 RawObject::Named("nothing left", "g", 0x1)};
  const std::string bytes = raw.Bytes();
  kzo_test::ClearLog();
  Package package;
  std::error_code ec;
  package.Unpack(bytes, ec, ObjectFormat::kMaxDataSize, 4096);
  EXPECT_FALSE(ec);
  EXPECT_EQ(Descriptions(package), (Names{"first", "stored", "fits", "nothing left"}));
  std::vector<std::string> errors;
  for (const auto& line : kzo_test::LoggedLines()) {
    if (line.level == 3) errors.push_back(line.message);
  }
  const std::string refused = "Refused object 07002000VVDB04100 version 00000000000000000041: ";
  auto cut = [&](size_t bound, size_t object) {
    return refused + "cut at its bound of " + std::to_string(bound) + " bytes (" +
           std::to_string(raw.objects[object].stored.size()) + " stored bytes announced)";
  };
  EXPECT_EQ(errors, (Names{cut(1096, 1), cut(596, 3),
                           refused + "100 stored bytes announced, longer than its bound of 96 "
                                     "bytes"}));
  EXPECT_EQ(PackageFormat::kMaxPlainSize, ObjectFormat::kMaxDataSize);
}

// Past a bound on their number, the objects of a package are dropped unread with one line that
// counts them, whether the ones before kept or failed; the package is still walked to its end,
// so one cut short past the bound fails as before. Only the first objects get lines of their
// own: the rest are counted in one line, so that a package at the bound writes a few hundred
// lines, not one or two per object.
TEST_F(PackageTest, ObjectsPastTheCountBoundAreDroppedWithOneLine) {
  constexpr uint32_t kBound = PackageFormat::kMaxObjects;
  // Written out, not read from the code, so that a bound raised tenfold fails here.
  constexpr uint32_t kLogged = 256;
  RawObject bad = RawObject::Named("bad");
  bad.break_header_checksum = true;
  const struct {
    const char* name;
    uint32_t objects;
    bool bad_headers;
    bool cut_short;
    size_t kept;
    int errors;
    uint32_t dropped;
    std::error_code ec;
  } cases[] = {
      {.name = "at the logged bound", .objects = kLogged, .bad_headers = false, .cut_short = false,
       .kept = kLogged, .errors = 0, .dropped = 0, .ec = {}},
      {.name = "at the bound", .objects = kBound, .bad_headers = false, .cut_short = false,
       .kept = kBound, .errors = 0, .dropped = 0, .ec = {}},
      {.name = "three past", .objects = kBound + 3, .bad_headers = false, .cut_short = false,
       .kept = kBound, .errors = 0, .dropped = 3, .ec = {}},
      {.name = "bad headers", .objects = kBound + 1, .bad_headers = true, .cut_short = false,
       .kept = 0, .errors = static_cast<int>(kLogged), .dropped = 1, .ec = {}},
      {.name = "cut short past the bound", .objects = kBound + 2, .bad_headers = false,
       .cut_short = true, .kept = kBound, .errors = 0, .dropped = 2,
       .ec = error::Code::truncated_object},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kzo_test::ClearLog();
    RawPackage raw;
    raw.objects.assign(c.objects, c.bad_headers ? bad : RawObject::Named("small", "", 0));
    if (c.cut_short) {
      raw.count_from_objects = false;
      raw.object_count = c.objects + 1;
    }
    Package package;
    EXPECT_EQ(Unpack(raw.Bytes(), package), c.ec);
    EXPECT_EQ(package.Objects().size(), c.kept);
    int errors = 0;
    std::vector<std::string> warnings;
    const auto lines = kzo_test::LoggedLines();
    for (const auto& line : lines) {
      errors += line.level == 3;
      if (line.level == 4) warnings.push_back(line.message);
    }
    EXPECT_EQ(errors, c.errors);
    Names expected;
    const uint32_t unpacked = std::min(c.objects, kBound);
    if (unpacked > kLogged) {
      expected.push_back("Unpacked objects past the first " + std::to_string(kLogged) +
                         " of the package without a line each: " +
                         std::to_string(unpacked - kLogged) + " (" +
                         std::to_string(c.bad_headers ? unpacked - kLogged : 0) + " failed)");
    }
    if (c.dropped != 0) {
      expected.push_back("Dropped objects past the first " + std::to_string(kBound) +
                         " of the package: " + std::to_string(c.dropped));
    }
    EXPECT_EQ(warnings, expected);
    EXPECT_LE(lines.size(), kLogged + 2);
  }
}

// What one unpack found in a child process of its own: the peak of resident memory is then the
// unpack's alone, and none of its memory stays in the test program.
struct ChildUnpack {
  bool ran = false;
  bool failed = false;
  size_t peak = 0;
  uint32_t kept = 0;
  uint32_t errors = 0;
  uint64_t first_size = 0;
};

ChildUnpack UnpackInChild(const std::string& bytes) {
  ChildUnpack result;
  int fds[2];
  if (pipe(fds) != 0) return result;
  const pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return result;
  }
  if (pid == 0) {
    close(fds[0]);
    ChildUnpack found;
    try {
      kzo_test::ClearLog();
      kzo_test::ResetPeakResident();
      Package package;
      std::error_code ec;
      package.Unpack(bytes, ec);
      found.peak = kzo_test::PeakResidentBytes();
      found.failed = static_cast<bool>(ec);
      found.kept = static_cast<uint32_t>(package.Objects().size());
      if (!package.Objects().empty()) found.first_size = package.Objects()[0]->Data().size();
      for (const auto& line : kzo_test::LoggedLines()) found.errors += line.level == 3;
      found.ran = true;
    } catch (...) {
    }
    const bool sent = write(fds[1], &found, sizeof(found)) == sizeof(found);
    _exit(sent ? 0 : 1);
  }
  close(fds[1]);
  ChildUnpack found;
  const bool got = read(fds[0], &found, sizeof(found)) == sizeof(found);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (got && WIFEXITED(status) && WEXITSTATUS(status) == 0) result = found;
  return result;
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
constexpr bool kAddressSanitizer = false;
#endif

// A few megabytes of compressed zeros must not claim memory past the package bound: the peak of
// an unpack stays below the bound plus the package plus a small margin, also for a single object
// just under the bound (growing the result must not hold it twice over).
TEST_F(PackageTest, UnpackPeakStaysNearThePlainDataKept) {
  constexpr size_t kPlain = PackageFormat::kMaxPlainSize - 64 * 1024;
  // AddressSanitizer adds one shadow byte for every eight bytes in use.
  constexpr size_t kMargin =
      (size_t{64} << 20) + (kAddressSanitizer ? PackageFormat::kMaxPlainSize / 8 : 0);
  const std::string zipped = kzo_test::DeflatedZeros(kPlain);
  const std::string enciphered = kzo_test::DesCbc(zipped);
  const uint32_t crc = kzo_test::CrcOfZeros(kPlain);
  const struct {
    const char* name;
    uint32_t objects;
    uint32_t flags;
  } cases[] = {
      {.name = "three objects", .objects = 3, .flags = 0x1},
      {.name = "one object", .objects = 1, .flags = 0x1},
      {.name = "three objects, enciphered", .objects = 3, .flags = 0x10001},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawPackage raw;
    for (uint32_t i = 0; i < c.objects; ++i) {
      RawObject o;
      o.description = "zeros " + std::to_string(i);
      o.flags = c.flags;
      o.stored = c.flags & 0x10000 ? enciphered : zipped;
      o.data_checksum = crc;
      raw.objects.push_back(o);
    }
    const std::string bytes = raw.Bytes();
    const size_t package_size = bytes.size();
    const ChildUnpack found = UnpackInChild(bytes);
    ASSERT_TRUE(found.ran);
    EXPECT_FALSE(found.failed);
    EXPECT_EQ(found.kept, 1u);
    EXPECT_EQ(found.first_size, kPlain);
    EXPECT_EQ(found.errors, c.objects - 1);
    EXPECT_LT(found.peak, PackageFormat::kMaxPlainSize + package_size + kMargin)
        << "peak " << (found.peak >> 20) << " MiB, package " << (package_size >> 20) << " MiB";
  }
}

TEST_F(PackageTest, SetHeaderAndHasValidHeader) {
  package_hdr header{};
  std::memcpy(header.magic, "ZQKV", 4);
  header.object_count = 3;
  PackageFormat::SetHeader(&header);
  EXPECT_TRUE(PackageFormat::HasValidHeader(&header));
  std::string bytes(reinterpret_cast<const char*>(&header), 64);
  EXPECT_EQ(Get32(bytes, 60), kzo_test::Crc(bytes.substr(0, 60) + "M5tQ"));
  header.object_count = 4;
  EXPECT_FALSE(PackageFormat::HasValidHeader(&header));
}

// What a transport does: read 64 bytes, check them, read total_length more.
TEST_F(PackageTest, HeaderAloneSizesTheRead) {
  RawPackage raw;
  raw.objects = {RawObject::Named("one")};
  raw.header_length = 64;
  const std::string bytes = raw.Bytes();
  std::string head = bytes.substr(0, 64);
  const auto* header = reinterpret_cast<const package_hdr*>(head.data());
  ASSERT_TRUE(PackageFormat::HasValidHeader(header));
  EXPECT_EQ(64 + header->total_length, bytes.size());
}

// The framing the transports read by: the body length of a header that checks, error 7 for
// anything else, whatever follows the header.
TEST_F(PackageTest, BodyLengthFromTheHeaderAlone) {
  RawPackage raw;
  raw.objects = {RawObject::Named("one")};
  raw.header_length = 64;
  const std::string bytes = raw.Bytes();
  std::string bad = bytes;
  bad[20] ^= 1;
  const struct {
    const char* name;
    std::string head;
    uint32_t length;
    std::error_code ec;
  } cases[] = {
      {"header only", bytes.substr(0, 64), static_cast<uint32_t>(bytes.size() - 64), {}},
      {"whole package", bytes, static_cast<uint32_t>(bytes.size() - 64), {}},
      {"one byte short", bytes.substr(0, 63), 0, error::Code::bad_package_header},
      {"empty", "", 0, error::Code::bad_package_header},
      {"header that does not check", bad.substr(0, 64), 0, error::Code::bad_package_header},
  };
  for (const auto& c : cases) {
    std::error_code ec = error::Code::truncated_package;  // must be replaced either way
    EXPECT_EQ(Package::BodyLength(c.head.data(), c.head.size(), ec), c.length) << c.name;
    EXPECT_EQ(ec, c.ec) << c.name;
  }
}

}  // namespace
}  // namespace update::kzo
