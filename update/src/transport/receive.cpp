/*
 * Chooses and applies the receive low-water mark of a plain socket: WakeLimit reads the kernel's
 * major and minor release numbers, RunningWakeLimit caches that answer for the process, and
 * WakeAfter sets the mark from the bytes still missing, capped by that limit.
 */
#include "transport/receive.h"

#include <sys/socket.h>
#include <sys/utsname.h>

#include <algorithm>
#include <charconv>
#include <cstdint>

namespace update::receive {

std::size_t WakeLimit(std::string_view release) {
  // The first mainline release whose reader also wakes when the receive window has closed
  // below its mark.
  constexpr unsigned kSoundMajor = 5;
  constexpr unsigned kSoundMinor = 11;
  const char* const end = release.data() + release.size();
  unsigned major = 0;
  unsigned minor = 0;
  const auto at_major = std::from_chars(release.data(), end, major);
  // Only a release that starts "major.minor" counts: "5.10.0" gives 5 and 10, so 1; "6.1" gives
  // kWakeBytes.
  if (at_major.ec != std::errc() || at_major.ptr == end || *at_major.ptr != '.') return 1;
  const auto at_minor = std::from_chars(at_major.ptr + 1, end, minor);
  if (at_minor.ec != std::errc()) return 1;
  const bool sound = major > kSoundMajor || (major == kSoundMajor && minor >= kSoundMinor);
  return sound ? kWakeBytes : 1;
}

std::size_t RunningWakeLimit() {
  // The static asks uname once per process; a failed uname gives 1.
  static const std::size_t limit = [] {
    utsname name{};
    return uname(&name) == 0 ? WakeLimit(name.release) : std::size_t{1};
  }();
  return limit;
}

void WakeAfter(asio::ip::tcp::socket& socket, std::size_t missing, std::size_t limit,
               int& wake_bytes) {
  const std::size_t wanted = std::min(missing, limit);
  // The mark is at least 1, so a missing count of 0 still yields a valid mark.
  const int mark = static_cast<int>(std::max<std::size_t>(wanted, 1));
  if (mark == wake_bytes) return;
  // wake_bytes changes only when the call succeeds, so it keeps matching the socket's real mark.
  if (setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVLOWAT, &mark, sizeof mark) == 0) {
    wake_bytes = mark;
  }
}

}  // namespace update::receive
