// Whether the disk can take what a signed response's objects will write, judged once their
// signed lengths are known and before the first of them is read: a disk too full fails the
// attempt at once, with a line naming where and how much, instead of after a download that ends
// in ENOSPC.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "trust/metadata.h"

namespace update {

// Where the object of an ID is installed: the folder its component writes into
// (component::WritesTo), empty when it writes nowhere past its work directory.
using InstallPlace = std::filesystem::path (*)(const std::string& object_id);

// Bytes to be written under a directory.
struct SpaceNeed {
  std::filesystem::path dir;
  uint64_t bytes = 0;
};

// A directory's file system: which one it is, and the bytes that may still be written to it
// (statvfs: f_bavail * f_frsize).
struct FileSystemRoom {
  uint64_t device = 0;
  uint64_t free = 0;
};
// Learns `dir`'s file system; false (errno set) when it cannot be asked.
using RoomProbe = bool (*)(const std::filesystem::path& dir, FileSystemRoom& room);
bool ProbeRoom(const std::filesystem::path& dir, FileSystemRoom& room);

// Needs whose directories lie on one file system are added up, under the first of them. A file
// system with less free space than that fails the check with error::Code::not_enough_space and
// the line "Not enough space in PATH: N bytes needed, M free". A directory that cannot be asked
// is passed over with a warning: its own writes will say what is wrong.
void CheckFreeSpace(const std::vector<SpaceNeed>& needs, std::error_code& ec,
                    RoomProbe probe = ProbeRoom);

// What the signed objects need: each one that the spool writes to a file (one a component
// claims) is written once in `work_area` and once more in the folder `install_place` gives for
// its ID, unless that is empty. A folder not made yet is judged by the nearest one above it that
// is there: its file system is the one that will hold it.
void CheckRoomForObjects(const std::vector<trust::Entry>& objects,
                         const std::filesystem::path& work_area, InstallPlace install_place,
                         std::error_code& ec);

}  // namespace update
