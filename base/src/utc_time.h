// The suite's one text of a moment: "YYYY-MM-DDTHH:MM:SSZ", UTC to the second, as the signed
// documents, the trust state and the status record write it. Read strictly and without the C
// library's time zone, so that the host's settings never shift a moment.
#pragma once

#include <stdint.h>

#include <string>
#include <string_view>

namespace base {

// Seconds since the epoch of text. 0 on success; -1 when text is not exactly that form (20
// characters, a capital "T" and "Z") or names no moment of the calendar from 1970 on (the 30th of
// February, hour 24); seconds is then left alone.
int ParseUtcTime(std::string_view text, int64_t& seconds);

// The text of seconds since the epoch; "?" for a moment the C library cannot break down.
std::string FormatUtcTime(int64_t seconds);

}  // namespace base
