// The desktop user's runtime directory and the suite's paths under it. Every text returned here
// is allocated with malloc and freed by the caller.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// The runtime directory of the desktop user, or null.
char* vlkc_get_user_runtime_dir(void);
// "<runtime dir>/velkarin/<name>" (a null name counts as empty), or null without a runtime dir.
char* vlkc_make_user_runtime_pathname(const char* name);
// The tray program's IPC endpoint "ipc://<runtime dir>/velkarin/<file>", or null.
char* vlkc_get_glimtab_ipc(void);
// The formatted text in an allocation of exactly its length plus one, or null.
char* vlkc_format_alloc(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The id of the first process whose executable is exactly path, or -1.
long vlkc_find_pid_by_exe(const char* path);
// A copy of XDG_RUNTIME_DIR from that process's environment, or null.
char* vlkc_read_runtime_dir_of_pid(long pid);

#ifdef __cplusplus
}
#endif
