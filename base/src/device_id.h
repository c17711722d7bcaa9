// The three names an update request gives the device: a disk identifier, the persistent
// machine identifier in /etc/velkarin, and the device serial derived from it.
#pragma once

#include <cstddef>
#include <string>

inline constexpr char kMachineIdPath[] = "/etc/velkarin/custom_machine_id.conf";
enum { DRIVE_IDENTITY_SIZE = 512, DRIVE_SERIAL_OFFSET = 20 };

int GenerateUIDA(char* out, int size);
int GenerateUIDA2(char* dst, int size);
int set_custom_uid(const char* uid);
const char* ac_getuid_ex();
const char* ac_getsn();
int ac_gensn(unsigned n, char* buf, unsigned size);
char* get_motherboard_serial();
char* get_machine_pwd();

// The serial text of a drive identity record: from its serial field up to the first zero byte,
// running on past the field when the drive pads it without a terminator, never past the record.
std::string drive_serial_text(const unsigned char record[DRIVE_IDENTITY_SIZE]);
// The disk identifier of a record: "%010u" of the CRC-32 of its serial text.
std::string disk_identifier(const unsigned char record[DRIVE_IDENTITY_SIZE]);
// Zeroed record with the default serial "123456", which stands when no disk answers.
void default_drive_identity(unsigned char record[DRIVE_IDENTITY_SIZE]);
