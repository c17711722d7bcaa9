/*
 * Derives the device's identifiers: a disk identifier from the CRC-32 of the drive serial, a
 * machine identifier read from kMachineIdPath or else created as a random uppercase UUID and
 * stored there, and a serial built from the CRC-32 of that machine identifier. Drive identity
 * comes from the HDIO_GET_IDENTITY ioctl on the first disk node in a fixed list that answers, with
 * a default record standing in when none does. get_machine_pwd joins the board serial, the device
 * serial and the drive serial into one heap string that the caller frees.
 */
#include "device_id.h"

#include <fcntl.h>
#include <linux/hdreg.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <uuid/uuid.h>
#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "c_ptr.h"
#include "strlcpy.h"
#include "unique_fd.h"
#include "write_file_atomic.h"

namespace {

const char* const kDiskNames[] = {"hda", "sda", "vda", "hdb", "sdb", "vdb",
                                  "hdc", "sdc", "vdc", "hdd", "sdd", "vdd"};

using base::FilePtr;

unsigned crc_of(const std::string& text) {
  return static_cast<unsigned>(
      crc32(0L, reinterpret_cast<const Bytef*>(text.data()), static_cast<uInt>(text.size())));
}

void query_drive_identity(unsigned char record[DRIVE_IDENTITY_SIZE]) {
  // Filled with the default first so that the record stays defined when no disk opens or answers
  // the ioctl.
  default_drive_identity(record);
  for (const char* name : kDiskNames) {
    // Ten bytes hold "/dev/", a three-letter name and the terminator.
    char path[10];
    std::snprintf(path, sizeof(path), "/dev/%s", name);
    base::UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
    if (!fd.ok()) continue;
    if (::ioctl(fd.get(), HDIO_GET_IDENTITY, record) == 0) return;
  }
}

}  // namespace

void default_drive_identity(unsigned char record[DRIVE_IDENTITY_SIZE]) {
  std::memset(record, 0, DRIVE_IDENTITY_SIZE);
  std::memcpy(record + DRIVE_SERIAL_OFFSET, "123456", 6);
}

std::string drive_serial_text(const unsigned char record[DRIVE_IDENTITY_SIZE]) {
  const char* start = reinterpret_cast<const char*>(record) + DRIVE_SERIAL_OFFSET;
  return std::string(start, strnlen(start, DRIVE_IDENTITY_SIZE - DRIVE_SERIAL_OFFSET));
}

std::string disk_identifier(const unsigned char record[DRIVE_IDENTITY_SIZE]) {
  char text[16];
  std::snprintf(text, sizeof(text), "%010u", crc_of(drive_serial_text(record)));
  return text;
}

int GenerateUIDA(char* out, int size) {
  if (out == nullptr) return 0;
  unsigned char record[DRIVE_IDENTITY_SIZE];
  query_drive_identity(record);
  if (size > 0) strlcpy(out, disk_identifier(record).c_str(), static_cast<size_t>(size));
  return 1;
}

int set_custom_uid(const char* uid) {
  if (uid == nullptr) {
    std::fprintf(stderr, "set_custom_uid() was provided with a null UID\n");
    return -1;
  }
  // Written beside the file and renamed over it, so a crash never leaves it empty or torn.
  if (base::WriteFileAtomic(kMachineIdPath, uid, 0644) != 0) {
    std::fprintf(stderr, "fopen() failed while setting custom UID [%d]\n", errno);
    return -1;
  }
  return 0;
}

int GenerateUIDA2(char* dst, int size) {
  std::string text;
  bool have = false;
  {
    FilePtr f(std::fopen(kMachineIdPath, "re"));
    if (f) {
      char line[63] = {};
      // A failed read, or a line of 8 characters or fewer, counts as no stored identifier, and a
      // new one is made.
      if (std::fgets(line, sizeof(line), f.get()) != nullptr && std::strlen(line) > 8) {
        text = line;
        have = true;
      } else {
        std::fprintf(stderr, "fgets() failed to read UID file [%d]\n", errno);
      }
    } else {
      std::fprintf(stderr, "fopen() failed to open UID file [%d]\n", errno);
    }
  }
  if (!have) {
    uuid_t id;
    uuid_generate_random(id);
    char upper[37];
    uuid_unparse_upper(id, upper);
    text = upper;
    // Stored so that later calls read the same identifier back; this call uses the fresh value
    // either way.
    set_custom_uid(upper);
  }
  if (::geteuid() == 0 && ::chmod(kMachineIdPath, 0644) != 0)
    std::fprintf(stderr, "Failed to set machine ID file permissions [%d]\n", errno);

  std::string kept;
  // Braces and hyphens are dropped, so a 36-character UUID becomes 32 hex digits.
  for (char c : text)
    if (c != '{' && c != '}' && c != '-') kept.push_back(c);
  if (dst != nullptr && size > 0) strlcpy(dst, kept.c_str(), static_cast<size_t>(size));
  return 0;
}

const char* ac_getuid_ex() {
  static char uid[64];
  GenerateUIDA2(uid, sizeof(uid));
  return uid;
}

const char* ac_getsn() {
  static char serial[18];
  // Computed once and cached in the static buffer: "VLK800" plus the CRC-32 of the identifier as
  // ten zero-padded digits makes 16 characters and the terminator.
  if (serial[0] == '\0') {
    char uid[64] = {};
    GenerateUIDA2(uid, sizeof(uid));
    std::snprintf(serial, sizeof(serial), "VLK800%010u", crc_of(uid));
  }
  return serial;
}

int ac_gensn(unsigned n, char* buf, unsigned size) {
  if (buf == nullptr) return -1;
  std::snprintf(buf, size, "VLK100%010d", static_cast<int>(n));
  return 0;
}

char* get_motherboard_serial() {
  FilePtr f(std::fopen("/sys/class/dmi/id/board_serial", "re"));
  if (!f) return nullptr;
  char line[256] = {};
  if (std::fgets(line, sizeof(line), f.get()) == nullptr) return nullptr;
  line[std::strcspn(line, "\n")] = '\0';
  return strdup(line);
}

char* get_machine_pwd() {
  std::string text;
  if (const base::CPtr<char, std::free> board{get_motherboard_serial()}) text += board.get();
  text += ac_getsn();
  unsigned char record[DRIVE_IDENTITY_SIZE];
  query_drive_identity(record);
  text += drive_serial_text(record);
  // The joined text is held to 127 characters; the caller frees the strdup copy.
  if (text.size() > 127) text.resize(127);
  return strdup(text.c_str());
}
