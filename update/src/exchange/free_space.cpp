/*
 * Checks before staging that each file system involved has room for the objects a signed response
 * brings. Needs are grouped by device, so a work area and an install folder on one file system
 * count against a single free figure. A folder whose space cannot be learnt is passed over with a
 * warning.
 */
#include "exchange/free_space.h"

#include <errno.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "component/factory.h"
#include "error.h"
#include "vlkc_log.h"

namespace update {

bool ProbeRoom(const std::filesystem::path& dir, FileSystemRoom& room) {
  struct stat st {};
  struct statvfs vfs {};
  if (::stat(dir.c_str(), &st) != 0 || ::statvfs(dir.c_str(), &vfs) != 0) return false;
  room.device = static_cast<uint64_t>(st.st_dev);
  // f_bavail counts the blocks an unprivileged user may take, in units of f_frsize; 1000 blocks of
  // 4096 bytes gives 4096000 bytes.
  room.free = static_cast<uint64_t>(vfs.f_bavail) * static_cast<uint64_t>(vfs.f_frsize);
  return true;
}

void CheckFreeSpace(const std::vector<SpaceNeed>& needs, std::error_code& ec, RoomProbe probe) {
  ec.clear();
  struct Place {
    const std::filesystem::path* dir;
    FileSystemRoom room;
    uint64_t needed;
  };
  std::vector<Place> places;
  for (const SpaceNeed& need : needs) {
    FileSystemRoom room;
    if (!probe(need.dir, room)) {
      VLKC_LOG(VLKC_LOG_WARNING, "Failed to learn the free space in %s: %s", need.dir.c_str(),
               std::strerror(errno));
      continue;
    }
    bool added = false;
    // For example, a work area needing 10 bytes and an install folder needing 20 on one device are
    // checked as 30 against that device's free space.
    for (Place& place : places) {
      if (place.room.device == room.device) {
        place.needed += need.bytes;
        added = true;
      }
    }
    if (!added) places.push_back(Place{&need.dir, room, need.bytes});
  }
  for (const Place& place : places) {
    if (place.needed <= place.room.free) continue;
    VLKC_LOG(VLKC_LOG_ERROR, "Not enough space in %s: %llu bytes needed, %llu free",
             place.dir->c_str(), static_cast<unsigned long long>(place.needed),
             static_cast<unsigned long long>(place.room.free));
    // The first file system found short ends the check.
    ec = error::Code::not_enough_space;
    return;
  }
}

namespace {

// `dir`, or the nearest folder above it that is there.
std::filesystem::path NearestPresent(std::filesystem::path dir) {
  std::error_code ec;
  while (!std::filesystem::exists(dir, ec) && dir.has_relative_path()) dir = dir.parent_path();
  return dir;
}

}  // namespace

void CheckRoomForObjects(const std::vector<trust::Entry>& objects,
                         const std::filesystem::path& work_area, InstallPlace install_place,
                         std::error_code& ec) {
  // At most 1024 entries of 32-bit lengths: no sum can overflow.
  std::vector<SpaceNeed> needs{{work_area, 0}};
  for (const trust::Entry& entry : objects) {
    if (!component::ClaimsObject(entry.id)) continue;
    needs.front().bytes += entry.length;
    const std::filesystem::path installed = install_place(entry.id);
    // An object with no install place needs room in the work area only.
    if (installed.empty()) continue;
    const std::filesystem::path dir = NearestPresent(installed);
    auto same = std::find_if(needs.begin() + 1, needs.end(),
                             [&](const SpaceNeed& need) { return need.dir == dir; });
    if (same == needs.end()) {
      needs.push_back({dir, entry.length});
    } else {
      same->bytes += entry.length;
    }
  }
  CheckFreeSpace(needs, ec);
}

}  // namespace update
