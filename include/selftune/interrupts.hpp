// SIGINT and SIGTERM as a request to stop, for programs that run the library's long work (a simulation
// written to files, a study, a real-time run). Part of the public API (library selftune_sim).
#pragma once

#include <memory>

#include "selftune/export.hpp"

namespace selftune {

// While one lives, SIGINT and SIGTERM only record the signal: every run checks it at each step and every
// file operation before it starts, stops with Interrupted, and removes its temporary files as the error
// unwinds; a second signal while the first has not been acted on removes them in the handler and ends the
// program at once. SIGXFSZ is ignored meanwhile, so that a file size limit (ulimit -f) is a write error to
// report rather than a signal that kills the program with its temporary files left behind. The earlier
// handlers come back when it goes.
class SELFTUNE_API StopOnSignals {
public:
    StopOnSignals();
    ~StopOnSignals();
    StopOnSignals(const StopOnSignals&) = delete;
    StopOnSignals& operator=(const StopOnSignals&) = delete;

private:
    struct Saved;
    std::unique_ptr<Saved> saved_;
};

// The signal received while a StopOnSignals was in place; 0 if none.
SELFTUNE_API int interrupt_signal();
// Throws Interrupted when a signal has been received.
SELFTUNE_API void check_interrupt();
// Ends the program by the signal received, with its default action (status 128 + signal for the shell);
// returns only when no signal was received. Call once the interrupted work has unwound.
SELFTUNE_API void reraise_interrupt();

} // namespace selftune
