// What a library call leaves on the stack of the thread that made it: the GSS-API's steps work
// out of the password and the keys made of it (gss-ntlmssp's UTF-16 form of the password among
// them) in frames of their own that they never zero. The C library keeps an ended thread's stack
// for the next thread, unwiped, and a core of the process holds it; so the thread zeroes what its
// calls used before it ends.
#pragma once

namespace update::proxy {

// Runs call(context) and then zeroes the calling thread's stack below the frame that made the
// call, as far down as the thread has ever touched it (the pages of the stack that are in memory)
// and no further than a margin above its guard page. What lies above (the caller's frames and the
// thread's start) is kept. Nothing is zeroed on a stack whose bounds the C library cannot say (no
// memory for the query). `call` must not throw.
void CallThenWipeStack(void (*call)(void*) noexcept, void* context);

}  // namespace update::proxy
