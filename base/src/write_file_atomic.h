// Replaces a small file with a text held in memory, so that readers see the previous file or the
// whole new one: the text goes to a temporary file in the same directory, every write is
// checked, the file gets its mode, is fsynced and closed, and only then renamed over path.
//
// Two other writers replace files the same way, each for a case this one does not serve:
// `base::DbTempFile` (db_temp_file.h) streams a service database through the fixed temporary
// name beside it that the suite's programs know, and lets its installer check the written file
// before the rename; `update::component::InstallFile` (update/src/component/install_file.h)
// copies a staged component file of any size and clears the left-overs of writers killed
// half-way. This one is for a text a caller has already made.
#pragma once

#include <string>

namespace base {

// Writes text to path with mode (umask aside). The temporary file is ".tmp-" + path's file name
// with every "." turned into "-" + "-" + six random characters: hidden, with no "." after its
// first character, so a reader that picks files by their extension never takes a left-over of
// a stopped writer for one of its own. 0 on success; -1 when the temporary file cannot be
// created; -2 when the mode, a write, the sync, the close or the rename fails, and the
// temporary file is then removed. errno is that of the failed step.
int WriteFileAtomic(const std::string& path, const std::string& text, unsigned mode);
// The same, for the file `name` in the folder held open at dir_fd (a folder reached without
// following links, say).
int WriteFileAtomicAt(int dir_fd, const std::string& name, const std::string& text,
                      unsigned mode);
// Whether entry is a name WriteFileAtomic gives the temporary file that stands for the file
// `name`: what a writer killed before its rename leaves.
bool IsWriteFileAtomicTemp(const std::string& entry, const std::string& name);

}  // namespace base
