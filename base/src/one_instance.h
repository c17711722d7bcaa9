// The single-instance lock: a pid file held under a write record lock for the process's life.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Returns only when this process holds the lock on path, a file of mode 0600 that only our
// effective user can open (a file found in another state is replaced); otherwise ends the process
// with exit status 1, after saying why (one_instance_say). path is remembered, not copied: the
// caller keeps it valid.
void only_one_instance(const char* path);

// What one_instance_take returns besides 0, the lock held; errno tells why for the last two.
#define ONE_INSTANCE_RUNNING (-1)   // another instance holds the lock, or that cannot be told
#define ONE_INSTANCE_NO_FILE (-2)   // the file could not be created, opened or replaced
#define ONE_INSTANCE_NO_PID (-3)    // our pid could not be written to the locked file
// The lock as only_one_instance takes it, for a program that ends on its own: 0 when this process
// holds it, otherwise one of the results above, with nothing said and no lock kept.
int one_instance_take(const char* path);
// Says what only_one_instance says before it ends the process with `result` of
// one_instance_take, whose errno was `err`: on standard output or error and in the log.
void one_instance_say(int result, int err);
// 1 when another process of our effective user holds a conflicting lock on path, or when that
// cannot be told; 0 when the file does not exist, nobody else holds it, or only a process of
// another user does (a lock taken on a file it could open is no running instance).
int one_instance_running(const char* path);
// Says what only_one_instance says when it refuses a start, and returns: for a program that asks
// one_instance_running first and ends on its own, after its own last words.
void one_instance_say_refused(void);
// Unlinks the remembered path; registered to run at normal exit.
void remove_lock_file(void);

#ifdef __cplusplus
}
#endif
