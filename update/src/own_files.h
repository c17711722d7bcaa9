// The program's own files and folders: whether an entry is the program's alone, the one way an
// entry that is not is moved out of the way, a folder reached without following a link, and the
// one read of a state file it keeps between runs.
//
// A file or folder that another user owns, that is a link, that has a second name (a hard link
// made while its folder was open to others) or that others may write to can be changed by
// someone else at any time: it is never used, never deleted (it may be evidence) and never
// followed, but renamed beside itself so that the program can make its own anew.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include "unique_fd.h"

namespace update::own_files {

enum class Kind { kFile, kFolder };

// What keeps an entry from being its owner's alone, in the order the checks look for it.
enum class Flaw { kNone, kLink, kWrongKind, kOwner, kHardLinks, kWritable };

// The first Flaw of the entry st describes, as an entry of `kind` that `owner` alone may change.
Flaw FlawOf(const struct stat& st, Kind kind, uid_t owner);

// The folder that holds a state file at `path` (its name up to the last '/'; "/" when there is
// none), looked at without following a link: its Flaw as a folder root alone may change, named
// in `folder`. ec is the look's error (the Flaw is then kNone).
Flaw FolderFlaw(const std::string& path, std::string& folder, std::error_code& ec);

// A Flaw of an entry of `kind` as every line of the program says it: "it is a link", "it is not
// a regular file" or "it is not a folder", "it is another user's", "it has more than one hard
// link", "others may write to it"; nullptr for kNone.
const char* FlawText(Flaw flaw, Kind kind);

// Why the entry st describes is not the program's own alone (the effective user's), as FlawText
// says it; nullptr when it is.
const char* Fault(const struct stat& st, Kind kind);

// An entry moved aside: where it was, where it is now and why; `to` is empty when nothing was
// moved.
struct Moved {
  std::string from;
  std::string to;
  const char* why = nullptr;
};

// The suffix of a moved entry's new name: the old name, ".aside-" and six random letters and
// digits, in the same folder.
inline constexpr char kAsideMark[] = ".aside-";

// When the entry `name` in the folder `dir` has a Fault, renames it to its aside name (never
// over another entry) and says where in the result; a missing entry or one without a fault is
// left as it is. ec when the entry cannot be looked at or renamed. Writes no line.
Moved MoveAside(const std::string& dir, const std::string& name, Kind kind, std::error_code& ec);
// The line that names where an entry went: "Moved FROM aside to TO: WHY".
void SayMoved(const Moved& moved);
// MoveAside, then the line when something moved, or a line naming the failure.
void ClaimOrSay(const std::string& dir, const std::string& name, Kind kind, std::error_code& ec);

// The folder at path held open, reached without following a link at any component of its
// name (openat2 with RESOLVE_NO_SYMLINKS where the kernel has it, otherwise one component at
// a time with O_NOFOLLOW). ELOOP when a component is a link, ENOTDIR when one is no folder.
base::UniqueFd OpenFolderNoLinks(const std::string& path, std::error_code& ec);

// What ReadStateFile found.
struct StateFile {
  std::string text;         // the file's bytes; those it still had, when it shrank meanwhile
  bool opened = false;      // false: ec is the open's error (ENOENT: none; ELOOP: a link)
  Flaw flaw = Flaw::kNone;  // with EPERM: why the file is not root's alone
};

// A small file the program keeps between runs (the trust state, the status record) read whole,
// reached without following a link, and only when it is root's alone: a regular file owned by
// root, with one name, that no one else may write, of at most max_size bytes. Root's rather than
// the effective user's: `update --status` reads the record as any user. ec: the open's, the
// status's or a read's error, EPERM with the flaw, EFBIG when larger than max_size.
StateFile ReadStateFile(const std::string& path, std::size_t max_size, std::error_code& ec);

// The names in the folder held open at dir_fd that `match` takes, read through a descriptor of
// its own that is close-on-exec from its first moment (an installer started meanwhile on another
// thread must not inherit it); none when the folder cannot be listed.
std::vector<std::string> Names(int dir_fd, const std::function<bool(const std::string&)>& match);

// Removes the regular files of the effective user in the folder held open at dir_fd whose
// names `match` takes, each with a line naming it under `dir` (the folder's name for the line).
// For what a killed run of this program left: call only while no other run can write there.
void RemoveLeftovers(int dir_fd, const std::string& dir,
                     const std::function<bool(const std::string&)>& match);

}  // namespace update::own_files
