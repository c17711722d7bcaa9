/*
 * Tests device identity helpers. The disk identifier is the CRC-32 of a drive record's serial
 * text, printed as ten zero-padded digits. A machine-id file is read by first-line rules and is
 * either kept or replaced with a new upper-case UUID at mode 0644. Custom ids replace the file
 * whole, a serial is derived once from the machine id, and a password is built from serials. Tests
 * share and rewrite the machine-id file, and one removes its folder and recreates it.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "c_ptr.h"
#include "device_id.h"

namespace {

// Reads in binary mode, so zero bytes and newlines are kept; a missing file gives an empty string.
std::string slurp(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Truncates, so a shorter text leaves no tail of the earlier content.
void write_id(const std::string& text) {
  std::ofstream(kMachineIdPath, std::ios::binary | std::ios::trunc) << text;
}

// zlib's crc32 seeded with 0, printed as %010u: the largest CRC, 4294967295, already has ten
// digits, and a CRC of 12345 becomes "0000012345".
std::string crc_text(const std::string& s) {
  char buf[16];
  std::snprintf(buf, sizeof(buf), "%010u",
                static_cast<unsigned>(crc32(0, reinterpret_cast<const Bytef*>(s.data()), s.size())));
  return buf;
}

std::string uida2() {
  char buf[64];
  EXPECT_EQ(GenerateUIDA2(buf, sizeof(buf)), 0);
  return buf;
}

// Only 0-9 and A-F pass; an empty string passes too.
bool is_upper_hex(const std::string& s) {
  for (char c : s)
    if (!std::isxdigit(static_cast<unsigned char>(c)) || std::islower(static_cast<unsigned char>(c))) return false;
  return true;
}

TEST(DiskIdentifier, CrcOfTheSerialText) {
  unsigned char rec[DRIVE_IDENTITY_SIZE];
  default_drive_identity(rec);
  EXPECT_EQ(disk_identifier(rec), "0158520161");

  // A padded serial field without a terminator runs on into firmware and model.
  std::memset(rec, 0, sizeof(rec));
  // The space-padded serial at offset 20 has no terminator, and the fields at 40, 46 and 54 sit
  // back to back. The expected text is all four joined, ending at the zero byte at 54 + 12 = 66.
  std::memcpy(rec + 20, "WD-WCC4N1234567     ", 20);
  std::memcpy(rec + 40, "\x03\x01\x10\x02\x04\x05", 6);  // buffer and ECC words
  std::memcpy(rec + 46, "82.00A82", 8);
  std::memcpy(rec + 54, "WDC WD10EZEX", 12);
  const std::string text = std::string("WD-WCC4N1234567     ") + "\x03\x01\x10\x02\x04\x05" + "82.00A82" + "WDC WD10EZEX";
  EXPECT_EQ(drive_serial_text(rec), text);
  EXPECT_EQ(disk_identifier(rec), crc_text(text));

  // No zero byte at all: the text stops at the end of the record.
  std::memset(rec, 'A', sizeof(rec));
  EXPECT_EQ(drive_serial_text(rec), std::string(492, 'A'));
  EXPECT_EQ(disk_identifier(rec), crc_text(std::string(492, 'A')));
}

TEST(DiskIdentifier, GenerateUIDA) {
  // A null buffer gives 0 and success gives 1, unlike GenerateUIDA2, which gives 0 on success.
  EXPECT_EQ(GenerateUIDA(nullptr, 11), 0);
  char out[11];
  ASSERT_EQ(GenerateUIDA(out, sizeof(out)), 1);
  EXPECT_EQ(std::strlen(out), 10u);
  bool any_disk = false;
  for (const char* d : {"/dev/hda", "/dev/sda", "/dev/vda", "/dev/hdb", "/dev/sdb", "/dev/vdb",
                        "/dev/hdc", "/dev/sdc", "/dev/vdc", "/dev/hdd", "/dev/sdd", "/dev/vdd"})
    any_disk = any_disk || access(d, F_OK) == 0;
  // With none of these device nodes present, the value equals the one the default record gives
  // above.
  if (!any_disk) {
    EXPECT_STREQ(out, "0158520161");
  }
  // A five-byte buffer holds four characters and a terminator: the first four of the full
  // identifier.
  char small[5];
  ASSERT_EQ(GenerateUIDA(small, sizeof(small)), 1);
  EXPECT_EQ(std::string(small), std::string(out).substr(0, 4));
}

// A new UUID in the file, and its 32 upper-case digits as the identifier.
void ExpectNewUuid(const std::string& stored, const std::string& id) {
  // A UUID text is 32 hex digits and four hyphens; the identifier is the digits alone.
  ASSERT_EQ(stored.size(), 36u);
  std::string digits;
  for (char c : stored) {
    if (c != '-') digits.push_back(c);
  }
  EXPECT_EQ(id, digits);
  EXPECT_EQ(id.size(), 32u);
  EXPECT_TRUE(is_upper_hex(id));
}

TEST(MachineId, MissingFileIsCreatedWithAnUpperCaseUuid) {
  unlink(kMachineIdPath);
  std::string id = uida2();
  std::string stored = slurp(kMachineIdPath);
  ASSERT_NO_FATAL_FAILURE(ExpectNewUuid(stored, id));
  // The first hyphen follows the first eight digits.
  EXPECT_EQ(stored[8], '-');
  struct stat st;
  ASSERT_EQ(stat(kMachineIdPath, &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  // Kept from then on.
  EXPECT_EQ(uida2(), id);
  EXPECT_EQ(std::string(ac_getuid_ex()), id);
}

TEST(MachineId, FirstLineRules) {
  // kept: the file stays as written and `id` is the identifier; otherwise the file is replaced by
  // a new UUID, whose digits are the identifier.
  const struct { std::string file, id; bool kept; } cases[] = {
      {.file = "{0A1B2C3D-0000-1111-2222-333344445555}", .id = "0A1B2C3D000011112222333344445555",
       .kept = true},
      // 10 characters with brace and newline.
      {.file = "{12345678\nsecond line", .id = "12345678\n", .kept = true},
      // 8 characters.
      {.file = "12345678", .id = "", .kept = false},
      // 8 with the newline.
      {.file = "1234567\n", .id = "", .kept = false},
      // 9 with the newline.
      {.file = "12345678\n", .id = "12345678\n", .kept = true},
      {.file = "123456789", .id = "123456789", .kept = true},
      // The newline stays in the text.
      {.file = "abc-def-ghi\n", .id = "abcdefghi\n", .kept = true},
      // Long enough, nothing left after removal.
      {.file = "{}{}{}{}{}--", .id = "", .kept = true},
      // At most 62 characters read.
      {.file = std::string(70, 'A') + "\n", .id = std::string(62, 'A'), .kept = true},
      {.file = "", .id = "", .kept = false},
  };
  // For example "abc-def-ghi\n" is kept, and dropping its hyphens gives "abcdefghi\n"; "1234567\n"
  // has too few characters and is replaced.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    write_id(c.file);
    const std::string id = uida2();
    const std::string stored = slurp(kMachineIdPath);
    if (c.kept) {
      EXPECT_EQ(id, c.id);
      EXPECT_EQ(stored, c.file);
    } else {
      ExpectNewUuid(stored, id);
    }
  }
  // The mode is set again on every read as root.
  write_id("0123456789ABCDEF");
  // Narrowing the mode, then reading, shows the read sets 0644 again.
  chmod(kMachineIdPath, 0600);
  uida2();
  struct stat st;
  ASSERT_EQ(stat(kMachineIdPath, &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST(MachineId, SetCustomUidReplacesWholeAndLeavesNoTemporaries) {
  EXPECT_EQ(set_custom_uid(nullptr), -1);
  // Old content longer than the new id shows the file is replaced whole, not overwritten in place.
  write_id("a much longer identifier that was there before");
  ASSERT_EQ(set_custom_uid("SHORT-ID-1"), 0);
  EXPECT_EQ(slurp(kMachineIdPath), "SHORT-ID-1");
  std::string listing;
  // Lists the folder, hidden names included, for leftover temporary files under any of three
  // naming patterns.
  for (const auto& e : {std::string("/etc/velkarin")}) {
    const base::PipePtr p(popen(("ls -a " + e).c_str(), "r"));
    char buf[256];
    while (fgets(buf, sizeof(buf), p.get())) listing += buf;
  }
  EXPECT_EQ(listing.find(".XXXXXX"), std::string::npos);
  EXPECT_EQ(listing.find("custom_machine_id.conf."), std::string::npos) << listing;
  EXPECT_EQ(listing.find(".tmp-"), std::string::npos) << listing;
}

TEST(MachineId, UnwritableDirectoryStillYieldsAnIdentifier) {
  // With the directory gone the file cannot be made: a fresh UUID is used for this call only.
  ASSERT_EQ(system("rm -rf /etc/velkarin"), 0);
  std::string a = uida2();
  std::string b = uida2();
  EXPECT_EQ(a.size(), 32u);
  // Nothing is stored, so each call makes its own UUID and two calls differ.
  EXPECT_NE(a, b);
  EXPECT_EQ(set_custom_uid("X"), -1);
  ASSERT_EQ(mkdir("/etc/velkarin", 0755), 0);
}

TEST(DeviceSerial, DerivedOnceFromTheMachineId) {
  write_id("{0A1B2C3D-0000-1111-2222-333344445555}\n");
  std::string sn = ac_getsn();
  // Braces and hyphens are dropped but the newline is kept in the CRC input; a six-character
  // prefix plus ten digits makes 16.
  EXPECT_EQ(sn, "VLK800" + crc_text("0A1B2C3D000011112222333344445555\n"));
  EXPECT_EQ(sn.size(), 16u);
  // The serial is computed once: after the file changes, ac_getsn stays the same while
  // ac_getuid_ex follows the file.
  write_id("another identifier");
  EXPECT_EQ(std::string(ac_getsn()), sn);
  EXPECT_EQ(std::string(ac_getuid_ex()), "another identifier");
}

TEST(DeviceSerial, Gensn) {
  char buf[32];
  EXPECT_EQ(ac_gensn(42, nullptr, 10), -1);
  ASSERT_EQ(ac_gensn(42, buf, sizeof(buf)), 0);
  EXPECT_STREQ(buf, "VLK1000000000042");
  ASSERT_EQ(ac_gensn(0xffffffffu, buf, sizeof(buf)), 0);
  // The expected text shows 0xffffffff printed as a signed ten-character field, -1 as
  // "-000000001".
  EXPECT_STREQ(buf, "VLK100-000000001");
  // An eight-byte buffer keeps seven characters and the terminator.
  ASSERT_EQ(ac_gensn(7, buf, 8), 0);
  EXPECT_STREQ(buf, "VLK1000");
}

TEST(MachinePwd, JoinsSerialsAndIsBounded) {
  // The returned text is heap memory, released with free when pwd leaves scope.
  const base::CPtr<char, std::free> pwd(get_machine_pwd());
  ASSERT_NE(pwd, nullptr);
  std::string text = pwd.get();
  EXPECT_LE(text.size(), 127u);
  EXPECT_NE(text.find(ac_getsn()), std::string::npos);
  // When a board serial exists, the password starts with it, and that serial holds no newline.
  if (const base::CPtr<char, std::free> board{get_motherboard_serial()}) {
    EXPECT_EQ(text.rfind(board.get(), 0), 0u);
    EXPECT_EQ(std::strchr(board.get(), '\n'), nullptr);
  }
}

}  // namespace
