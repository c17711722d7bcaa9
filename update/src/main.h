// The update program: one update run per invocation. Its executable's entry (entry.cpp) starts
// it with the program's gates; the update run's benchmark (bench/update_run) starts the same
// program with its own.
#pragma once

#include "exchange/response_gates.h"

namespace update {

// The whole of one invocation, from the process's first step (non-dumpable, umask, standard
// descriptors) to its exit status. Every exchange of the run judges its response by gates that
// `make_gates` makes, a fresh one for each attempt.
int RunUpdateProgram(int argc, char** argv, const GatesMaker& make_gates);

}  // namespace update
