// What the verifier keeps between runs: the newest trusted root, the highest release version
// accepted and the time of the last signed response accepted. One JSON file, replaced whole
// (temporary file, flush, rename), root-owned 0644; a file or folder that is a link, not owned
// by root or writable by others, or a file with a second hard link, is refused and not written.
#pragma once

#include <cstdint>
#include <string>
#include <system_error>

#include "trust/envelope.h"

namespace update::trust {

struct TrustState {
  bool has_root = false;
  SignedDocument root;
  uint32_t release_version = 0;
  int64_t response_time = 0;
};

// The state at `path`; a missing file is an empty state, and so is one that is refused or does
// not read, with a line that says why (the installed root and versions then stand in).
TrustState LoadState(const std::string& path);
// Replaces the state at `path`; nothing is written where the file or its folder is refused.
void SaveState(const std::string& path, const TrustState& state, std::error_code& ec);
// Whether entry is the name SaveState gives its temporary file for the state file named
// state_name ("trust.json.XXXXXX"): what a run killed before the rename leaves.
bool IsStateTemp(const std::string& entry, const std::string& state_name);

}  // namespace update::trust
