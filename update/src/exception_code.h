// Where exceptions end, and the one code each stands for.
//
// The update program reports through std::error_code; exceptions come only from the standard
// library and asio (memory exhausted, a call that has no error_code form, a handler that
// throws). They are caught at these boundaries and nowhere else, each by calling Guard:
//   - the program's run (RunUpdateProgram, main.cpp): the last place before the process would end
//     on an uncaught exception; the program reports it on the console and exits 1.
//   - a thread of the pool (Updater::RunEventLoop, updater.cpp): an exception that leaves a pool
//     thread ends the process, lock file and all; the guard names the posted job that threw.
//   - the update run (ComponentUpdate::Start, comp_update.cpp): the run must mark itself
//     finished on every path, or the progress monitor waits for ever.
//   - one exchange (ZRVDownload::Download, zrv.cpp): the failure is that of the exchange's step
//     under way, and the run goes on with the next server.
//   - one run of a step's I/O context (task::internal::RunGuarded, task.h): asio lets a
//     handler's exception out through run() with the rest of the step's handlers still pending,
//     so the step records it and runs the context again until every handler has run.
//   - a deciphering thread's start (StretchDecipher::Start, kzo/decipher.cpp): a thread the
//     system refuses leaves its share to the threads that did start.
//   - the making of the driver's threads (Updater::RunJobs, updater.cpp): a thread the system refuses
//     lets no job run; the threads already made end, and the process ends with exit code 1.
//   - the SIGTERM watch (TermWatch, term_watch.cpp): a thread the system refuses leaves SIGTERM
//     its default action; what the writing of the stopped run's record throws costs that record,
//     and the signal still ends the process.
#pragma once

#include <exception>
#include <new>
#include <system_error>

#include "error.h"

namespace update::error {

// std::system_error: its own code; std::bad_alloc: not enough memory; anything else: the
// internal error, a fault of the program or of its environment rather than of a peer.
inline std::error_code CodeOfException(const std::exception& e) {
  if (const auto* system = dynamic_cast<const std::system_error*>(&e)) return system->code();
  if (dynamic_cast<const std::bad_alloc*>(&e) != nullptr) {
    return std::make_error_code(std::errc::not_enough_memory);
  }
  return make_error_code(Code::internal_error);
}

// Runs `body`. When an exception leaves it, calls `failed(code, what)` while the exception is
// still alive (`what` is null for one that is no std::exception) and returns the code; returns
// no error otherwise. What `failed` throws goes on to the next boundary out.
template <typename Body, typename Failed>
std::error_code Guard(Body&& body, Failed&& failed) {
  std::error_code code;
  try {
    body();
  } catch (const std::exception& e) {
    code = CodeOfException(e);
    failed(code, e.what());
  } catch (...) {
    code = make_error_code(Code::internal_error);
    failed(code, static_cast<const char*>(nullptr));
  }
  return code;
}

}  // namespace update::error
