// The protocol code logs through the suite's log writer; fuzzing keeps nothing of it.
#include "vlkc_log.h"

extern "C" void vlkc_write_logv(const char*, int, const char*, const char*, int, const char*,
                                ...) {}
