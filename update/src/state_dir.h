// The program's files under /var/lib/velkarin (the folder itself, the trust state, the status
// record and the work area on disk), taken over at the start of every run, and what runs killed
// half-way left behind, removed then.
//
// One policy for each of them: an entry that is a link, another user's, a file with a second
// hard link, or one that others may write to, is moved aside whole (renamed beside itself,
// own_files.h, with one line naming where) and made anew when it is next written. Nothing there
// is deleted that this program did not write.
#pragma once

#include <string>

namespace update::state_dir {

inline constexpr char kFolder[] = "/var/lib/velkarin";

// Once the single-instance lock is held and before the suite's directories are made (which would
// empty another user's folder at kFolder): moves kFolder aside when it is not ours alone; its
// line waits for the log (Prepare). False, with a message on standard error, when it cannot be
// moved.
bool ClaimFolder();

// Once the log is set up and before the status record is read: the line of ClaimFolder; the
// trust state, the status record and both work areas (on disk and in /tmp) moved aside when they
// are not ours alone; then what killed runs left: the temporary files of the trust state and the
// status record, of the metrics file in metrics_dir (when not empty), the component work
// directories and spools in both work areas, and the installer's copies beside the installed
// files.
void Prepare(const std::string& metrics_dir);

}  // namespace update::state_dir
