// The suite's log writer: one call formats a message and, when the filter in the shared state
// file lets it through, appends one line to the process's log file. A message always makes one
// line of plain text: its control characters (line breaks included), backslashes, bytes of no
// valid UTF-8 and the code points that reorder or break lines are written escaped, as \n, \r,
// \t, \xHH and \\ (vlkc_log_text.h), and a line break that ends it is dropped. The log's folder
// and file must be this user's own, neither of them a symbolic link; otherwise nothing is written
// there, and the first refusal is said on standard error. Both stay open from one line to the
// next, so that a process out of descriptors still logs; the first line that the system does
// not take is said on standard error too. For root, setting the log file takes
// the folder's name back from whatever else stands there, moving that aside.
#pragma once

#include <stdarg.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

void vlkc_write_logv(const char* module_name, int level, const char* source_path,
                     const char* function_name, int line, const char* format, ...)
    __attribute__((format(printf, 6, 7)));
void vlkc_write_log(const char* module_name, int level, const char* format, va_list args);
void vlkc_write_logc(const char* module_name, int level, const char* source_path,
                     const char* function_name, int line, const char* message);
void vlkc_write_log_line(const char* module_name, int level, const char* source_path, int line,
                         const char* message);

void vlkc_set_root_log_file(const char* name);
void vlkc_set_log_file(const char* name);
void vlkc_set_full_log_file(const char* path);
const char* vlkc_get_log_file(void);
// Where the log folder's set-up (for root) moved what it found at the folder's name and did not
// take as its own (another user's folder, a link, a file), or "" when it moved nothing.
const char* vlkc_get_log_dir_aside(void);
void vlkc_set_log_module(uint64_t module);
// Non-zero echoes each written line on standard output; the echo turns itself off at the first
// line that standard output does not take.
void vlkc_set_log_to_console(int on);
int vlkc_get_log_level(void);
int vlkc_get_support_dir(char* buf, int size);

#ifdef __cplusplus
}
#endif

enum { VLKC_LOG_ERROR = 3, VLKC_LOG_WARNING = 4, VLKC_LOG_INFO = 6, VLKC_LOG_DEBUG = 7 };

// Logs in the process's own module, with this source file and line.
#define VLKC_LOG(level, ...) \
  vlkc_write_logv("", (level), __FILE__, __func__, __LINE__, __VA_ARGS__)
