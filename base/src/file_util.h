// Small file helpers of the base library. Failures are printed on standard error, not logged.
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// Makes path a directory with exactly mode, owned by the effective user: 0, or -1 with a message
// on standard error. A directory of the effective user's keeps its contents and gets mode; any
// other entry (another owner's directory, a file, a link) is swapped out for a fresh directory
// in one step, then removed without following links.
int file_create_one_dir(const char* path, int mode);
// As file_create_one_dir, but what the swap displaces is kept, under a fresh name beside path
// (path and ".XXXXXX"), which is written to aside (cut to aside_size bytes with its terminator);
// aside is empty when nothing was displaced. 0, or -1 with a message on standard error.
int file_claim_dir(const char* path, int mode, char* aside, size_t aside_size);
// Removes the whole tree at path without following symbolic links or leaving its file system:
// 0, or -1 at the first entry that cannot be removed.
int file_rm_dir(const char* path);
// Writes text (without its terminator) to path, created or truncated with mode 0600: 0; -1 for
// a null or empty path, a null text or a short write; -2 when the file cannot be opened.
int file_write_string(const char* path, const char* text);
// 1 when the file (links followed) is set-user-ID and owned by root, else 0.
int file_is_setuid(const char* path);
// Copies from into to in chunks of 4,096 bytes: 0; -1 when from cannot be opened; -2 when to
// cannot be opened; -3 on a read error; -4 on a write error.
int file_copy(const char* from, const char* to);

#ifdef __cplusplus
}
#endif
