// When a process started, as the kernel publishes it in /proc/PID/stat: with the process ID it
// tells one process from a later one that took the same ID.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace update::component {

// The start time (field 22, clock ticks after boot) of a /proc/PID/stat text; nullopt when the
// text is not one. The command name in parentheses (field 2) may hold spaces and parentheses of
// its own, so the fields are counted after the last ')'.
std::optional<std::uint64_t> StatStartTime(std::string_view stat);

// The start time of process `pid`; nullopt when it has ended or its stat cannot be read.
std::optional<std::uint64_t> ProcessStartTime(int pid);

}  // namespace update::component
