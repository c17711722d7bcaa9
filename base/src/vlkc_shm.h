// The suite's shared state file "/var/run/vlkc.s": a fixed-size file that every program of the
// suite maps. This program reads the log filter from it and writes the peer address into it; all
// other bytes belong to other programs and are never touched here.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VLKC_SHM_PATH "/var/run/vlkc.s"
#define VLKC_SHM_SIZE 10428
#define VLKC_SHM_MODE 0755
#define VLKC_SHM_IP_SIZE 40

// The file's layout is fixed by the other programs: 4-byte alignment keeps the struct exactly as
// long as the file (a 64-bit field would otherwise pad it to a multiple of 8).
#pragma pack(push, 4)
typedef struct vlkc_shm_t {
  uint8_t reserved_0[4];
  int32_t log_level;     // highest level that is written
  uint64_t log_modules;  // module bits whose lines are written
  uint8_t reserved_16[7964];
  char public_ip[VLKC_SHM_IP_SIZE];  // NUL-terminated
  char peer_ip[VLKC_SHM_IP_SIZE];    // NUL-terminated
  uint8_t reserved_8060[2368];
} vlkc_shm_t;
#pragma pack(pop)

// The mapping, made on first use; null when the file cannot be created, opened or mapped.
// Writable only for an effective root user.
vlkc_shm_t* vlkc_get_shm(void);
// Creates the file zero-filled when it is missing: 0, or -1 (not root, or it cannot be made).
int vlkc_create_shm(void);
// Flushes the mapping synchronously: 0 for null, else msync's result (0 or -1).
int vlkc_sync_shm(vlkc_shm_t* shm);
// Unlinks the file and forgets the mapping (which stays mapped); the next vlkc_get_shm maps anew.
void vlkc_delete_shm(void);

#ifdef __cplusplus
}

static_assert(sizeof(vlkc_shm_t) == VLKC_SHM_SIZE, "shared state file size");
static_assert(offsetof(vlkc_shm_t, log_level) == 4, "log_level offset");
static_assert(offsetof(vlkc_shm_t, log_modules) == 8, "log_modules offset");
static_assert(offsetof(vlkc_shm_t, reserved_16) == 16, "reserved offset");
static_assert(offsetof(vlkc_shm_t, public_ip) == 7980, "public_ip offset");
static_assert(offsetof(vlkc_shm_t, peer_ip) == 8020, "peer_ip offset");
static_assert(offsetof(vlkc_shm_t, reserved_8060) == 8060, "reserved offset");
#endif
