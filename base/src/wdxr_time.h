// Monotonic milliseconds and pauses that sit out signals, for the client's retry and time-out loops.
#pragma once

#include <stdint.h>

int64_t wdxr_now_ms();
void wdxr_pause_ms(long ms);
