// The file that keeps the verifier's state between runs, "/var/lib/velkarin/trust.json"
// (kTrustStatePath): read by the one guarded read of a state file
// (own_files::ReadStateFile) and replaced whole by base::WriteFileAtomic, root-owned 0644. A file
// or folder that is a link, not owned by root or writable by others, or a file with a second
// hard link, is refused: nothing is read from it and nothing written through it. Beside it, the
// installed root's place (kInstalledRoot).
#pragma once

#include <string>
#include <system_error>

#include "trust/state.h"

namespace update {

// Where the program keeps the trust state (tests name their own paths).
inline constexpr char kTrustStatePath[] = "/var/lib/velkarin/trust.json";
// Where the suite installs the root the program trusts before any state is kept, read beside
// the state (the newer of the two roots stands; tests name their own paths).
inline constexpr char kInstalledRoot[] = "/opt/velkarin/root.envelope";

// The state at `path`; a missing file is an empty state, and so is one that is refused or does
// not read, with a line that says why (the installed root and versions then stand in).
trust::TrustState LoadTrustState(const std::string& path);
// Replaces the state at `path`, with a line when that fails; nothing is written where the file
// or its folder is refused (the "trust" category's `state`).
void SaveTrustState(const std::string& path, const trust::TrustState& state, std::error_code& ec);
// Whether `entry` is a temporary file a writer of the state file `state_name` leaves when it is
// killed before its rename: base::WriteFileAtomic's, or "trust.json.XXXXXX" (mkostemp's), the
// name this program's earlier builds gave it.
bool IsTrustStateTemp(const std::string& entry, const std::string& state_name);

}  // namespace update
