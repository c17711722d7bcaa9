// The suite's working directories, prepared before any of its programs runs.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// For root the system-wide directories, for anyone else "<runtime dir>/velkarin": 0, or -1 at
// the first directory that cannot be made right.
int vlkc_setup_directories(void);

#ifdef __cplusplus
}
#endif
