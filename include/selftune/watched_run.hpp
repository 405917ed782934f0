// A program's work run in a child process that its parent watches, so that the status the caller sees is
// always the one the program's own code returned: a plug-in that ends the process itself (_exit, exit from a
// thread of its own, an exit handler that ends the process again, exit in its constructors) cannot make a
// run that did not finish look like success. The selftune command runs every command this way. Part of the
// public API (library selftune_sim).
#pragma once

#include <string_view>

#include "selftune/export.hpp"

namespace selftune {

// Starts the watched child and returns in it; the parent never returns. The parent passes on the signals
// sent to it (SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGALRM) and ends as the child did: with
// the status the child's work finished with, or by the signal that ended the child; a child that ended
// any other way had its process ended under it, so the parent removes the temporary files the child was
// writing, names the plug-ins it had loaded and ends with status 70. When no child can be started (no
// memory to share, no process left under the user's limit) the work runs in this process, where only
// the exit guard of the host watches its plug-ins.
SELFTUNE_API void start_watched_run();

// What the work is ("simulate"), for the parent's message when the child was ended under it.
SELFTUNE_API void note_watched_command(std::string_view name);

// The work has finished with `status`: called last, whatever happens afterwards.
SELFTUNE_API void finish_watched_run(int status);

} // namespace selftune
