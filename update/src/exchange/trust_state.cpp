/*
 * Loads and saves the verifier's trust state file and refuses any file or folder that own_files
 * judges flawed. LoadTrustState reads through ReadStateFile with a size bound, then checks in turn
 * the file's flaw, its folder, its size and its parse. Any refusal logs a line and gives an empty
 * state. SaveTrustState checks the folder and any file already there before replacing it
 * atomically. IsTrustStateTemp recognises leftover temporaries of either writer.
 */
#include "exchange/trust_state.h"

#include <sys/stat.h>

#include "last_error.h"
#include "own_files.h"
#include "trust/error.h"
#include "vlkc_log.h"
#include "write_file_atomic.h"

namespace update {

namespace {

using own_files::Flaw;
using own_files::Kind;

void Refused(const std::string& path, const char* why) {
  VLKC_LOG(VLKC_LOG_ERROR, "Refused trust state %s: %s", path.c_str(), why);
}

// A path the state may live at: no link, owned by root, writable by no one else.
bool Trusted(const struct stat& st, const std::string& path, Kind kind) {
  const Flaw flaw = own_files::FlawOf(st, kind, 0);
  if (flaw == Flaw::kNone) return true;
  Refused(path, own_files::FlawText(flaw, kind));
  return false;
}

bool TrustedFolder(const std::string& path) {
  std::string folder;
  std::error_code ec;
  // The refusal line names `folder` as FolderFlaw leaves it, not the state file's own path.
  const Flaw flaw = own_files::FolderFlaw(path, folder, ec);
  if (ec) {
    Refused(folder, ec.message().c_str());
    return false;
  }
  if (flaw == Flaw::kNone) return true;
  Refused(folder, own_files::FlawText(flaw, Kind::kFolder));
  return false;
}

// What an earlier build's writer (mkostemp) named its temporary file: six letters and digits
// after the state's own name and a dot.
bool IsMkostempName(const std::string& entry, const std::string& state_name) {
  // With state_name "trust.json" (10 characters), only 17-character entries like
  // "trust.json.a1B2c3" can match: the name, a dot and six more.
  if (entry.size() != state_name.size() + 7 ||
      entry.compare(0, state_name.size(), state_name) != 0 || entry[state_name.size()] != '.') {
    return false;
  }
  for (size_t i = state_name.size() + 1; i < entry.size(); ++i) {
    const char c = entry[i];
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return false;
  }
  return true;
}

}  // namespace

trust::TrustState LoadTrustState(const std::string& path) {
  std::error_code ec;
  const own_files::StateFile file = own_files::ReadStateFile(path, trust::kMaxStateSize, ec);
  if (!file.opened) {
    // A missing file is a normal first run and gets no line; any other open failure is logged.
    if (ec != std::errc::no_such_file_or_directory) Refused(path, ec.message().c_str());
    return {};
  }
  if (file.flaw != Flaw::kNone) {
    Refused(path, own_files::FlawText(file.flaw, Kind::kFile));
    return {};
  }
  if (!TrustedFolder(path)) return {};
  // Size is judged only after the file and folder passed, so a refused place is reported for its
  // place first.
  if (ec == std::errc::file_too_large) {
    VLKC_LOG(VLKC_LOG_ERROR, "Refused trust state %s: larger than %zu bytes", path.c_str(),
             trust::kMaxStateSize);
    return {};
  }
  trust::TrustState state;
  // Any other read error and a failed parse give the same refusal line.
  if (ec || !trust::ParseState(file.text, state)) {
    VLKC_LOG(VLKC_LOG_ERROR, "Refused trust state %s: not a state this program wrote",
             path.c_str());
    return {};
  }
  return state;
}

void SaveTrustState(const std::string& path, const trust::TrustState& state, std::error_code& ec) {
  ec.clear();
  struct stat st {};
  // lstat does not follow a link, so a link is seen and refused; when lstat fails (no file yet),
  // only the folder is judged.
  if (!TrustedFolder(path) || (::lstat(path.c_str(), &st) == 0 && !Trusted(st, path, Kind::kFile))) {
    ec = trust::error::Code::state;
    return;
  }
  if (base::WriteFileAtomic(path, trust::StateText(state), 0644) == 0) return;
  ec = LastError();
  VLKC_LOG(VLKC_LOG_ERROR, "Failed to write trust state %s: %s", path.c_str(),
           ec.message().c_str());
}

bool IsTrustStateTemp(const std::string& entry, const std::string& state_name) {
  return base::IsWriteFileAtomicTemp(entry, state_name) || IsMkostempName(entry, state_name);
}

}  // namespace update
