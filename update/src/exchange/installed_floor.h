// The installed components' own versions as the floor of a signed response's objects, for a run
// that keeps no release version (the trust state is missing, refused or unreadable). Without it
// a release that is still signed and unexpired, replayed with a response signed for this nonce,
// would pass every signed check and put an older component in place of the installed one.
#pragma once

#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include "trust/metadata.h"

namespace update {

// The version text the component of `object_id` reports for its installed file (as the request
// reports it); empty when no component has that ID or the component reports none.
std::string InstalledVersionText(const std::string& object_id);

enum class FloorVerdict {
  kNoFloor,     // the installed text names no version above 0.0: nothing is older
  kAtOrAbove,   // the object's version is the installed one or newer
  kBelow,       // the object's version is older than the installed one
  kUnreadable,  // there is a floor, but the object's version holds no major and minor
};

// Judges an object's 20-character header version against a component's installed version text
// ("MMMMM.mmmmm-9999999999"). The object's major and minor are its first ten characters, five
// decimal digits each; the installed ones are the numbers before the "." and before the "-".
FloorVerdict JudgeAgainstInstalled(const std::string& object_version,
                                   const std::string& installed_text);

// Fails with trust::error::Code::rollback, after one line that names the object, its version
// and the installed one, when an entry of `objects` is older than the installed version that
// `installed` gives for its object ID (or cannot be compared with one). `installed` is asked
// once per object ID.
void CheckInstalledFloor(const std::vector<trust::Entry>& objects,
                         const std::function<std::string(const std::string&)>& installed,
                         std::error_code& ec);

}  // namespace update
