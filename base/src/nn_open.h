// Opening a nanomsg socket where the messaging library may start its worker thread.
//
// The library starts one worker thread when a socket is opened while no other is open, and it
// ends the process with SIGABRT when the system refuses that thread (a task limit, no memory for
// its stack). A refusal is far more often a lasting state than a passing one, so a thread is made
// and joined first, and a refused one fails the open like any other error. What that trial cannot
// close is the moment between it and the library's own thread: a thread refused there still ends
// the process, but with a line on standard error and exit code 1 instead of the abort.
#pragma once

namespace base {

// nn_socket(domain, protocol), with the thread trial first. -1 when the socket cannot be opened,
// with errno set (the refused thread's error when the trial failed, then reported on standard
// error).
int nn_open_socket(int domain, int protocol);

}  // namespace base
