// Client of the suite's configuration service over its local IPC socket (request/reply).
// Every call opens its own socket and closes it before returning; nothing is cached.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Request code of one configuration message.
typedef enum config_code_t {
  CONFIG_CODE_ALL = 2,
  CONFIG_CODE_SYSTEM = 3,
  CONFIG_CODE_ANTIVIRUS = 5,
  CONFIG_CODE_VULNERABILITY_SCAN = 6,
  CONFIG_CODE_VPN = 7,
  CONFIG_CODE_ZTNA = 8,
  CONFIG_CODE_ECDATA = 11,
} config_code_t;

enum { VLK_REQUEST_GET = 0, VLK_REQUEST_SET = 1 };

// Wire header of a request; numbers in machine byte order. Part 1 and part 2 follow it.
typedef struct vlk_request_msg {
  uint8_t kind;
  uint8_t code;
  uint8_t pad[2];
  uint32_t len1;
  uint32_t len2;
  unsigned char data[];
} vlk_request_msg;

#define VLK_REQUEST_HEADER_SIZE 12
#define VLK_CONFIG_IPC_ENDPOINT "ipc:///var/run/velkarin/5b0e9c27a41f6d38c2e7b904d16a3f5c.ipc"
#define VLK_CONFIG_IPC_TIMEOUT_MS 5000

// Allocates a zeroed request of 12 + len1 + len2 bytes (freed by the caller with free()) and
// returns its size; -1 for a null out, a null part with a non-zero length, a request too large
// for an int, or a failed allocation.
int vlk_make_request_msg(vlk_request_msg** out, int kind, int code, const void* part1,
                         unsigned len1, const void* part2, unsigned len2);

// One get request. Returns the reply's length (0 is a valid, empty message) and, when out is
// non-null, a malloc'ed copy in *out (null when that copy could not be made); -1 on failure.
int vlk_get_config(char** out, int code);

// One set request; 0 when the service confirms it, otherwise -1.
int vlk_set_config(const void* part1, int len1, const void* part2, unsigned len2, int code);

// Time stamp of the last change of one configuration message; 0 on success, otherwise -1.
int vlk_config_modified_time(int code, uint64_t* out);

#ifdef __cplusplus
}
#endif
