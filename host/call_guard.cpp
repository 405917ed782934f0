// The exit guard: a plug-in that calls exit() during a call ends the process with a message and a
// failing status instead of the status it chose.
#include "call_guard.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "run_record.hpp"

namespace selftune::host {

[[gnu::tls_model("initial-exec")]] thread_local constinit const CallInProgress* t_call_in_progress = nullptr;

namespace {
// Runs among the exit handlers; does nothing unless a plug-in call is under way in the exiting thread.
void report_call_in_progress() {
    const CallInProgress* c = t_call_in_progress;
    if (!c) return;
    // What the program printed before the plug-in took over is real output: keep it.
    std::fflush(stdout);
    char buf[512];
    const int n = std::snprintf(buf, sizeof buf, "%s: %s: the plug-in ended the process during %s\n",
                                program_invocation_short_name, c->block, c->call);
    if (n > 0) {
        const size_t len = static_cast<size_t>(n) < sizeof buf ? static_cast<size_t>(n) : sizeof buf - 1;
        [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, buf, len);
    }
    note_reported(); // a watching parent ends with this status and adds nothing
    ::_exit(kPluginEndedProcessStatus);
}
} // namespace

void install_exit_guard() {
    // Registered once, when the first block is loaded. Handlers registered later (a plug-in's own) run
    // before it; none of them can turn the exit into a success, since the guard ends the process with its
    // own status before the handlers and static destructors registered before it.
    static const bool installed = [] {
        std::atexit(report_call_in_progress);
        std::at_quick_exit(report_call_in_progress);
        return true;
    }();
    (void)installed;
}

} // namespace selftune::host
