// Knows which plug-in call is under way, so that a plug-in that ends the process (exit, quick_exit) from
// inside a call cannot make the run look like a success.
#pragma once

#include "selftune/export.hpp"

namespace selftune::host {

// Exit status of a process that a plug-in ended from inside one of its calls (EX_SOFTWARE of sysexits.h:
// an internal error, here of the plug-in).
inline constexpr int kPluginEndedProcessStatus = 70;

// Installs, once per process, the exit handlers that report a call in progress: they write
// "<program>: <block>: the plug-in ended the process during <call>" to standard error and end the process
// with kPluginEndedProcessStatus at once.
SELFTUNE_API void install_exit_guard();

// One plug-in call under way in this thread; calls do not nest, but a guard keeps the outer one anyway.
struct CallInProgress {
    const char* block;
    const char* call;
    const CallInProgress* outer;
};

// The call under way in this thread, null between calls. Set and cleared around every step, so it is
// reached the cheapest way: constant-initialised (no wrapper function) and initial-exec (an offset from
// the thread pointer, no __tls_get_addr call). The host library is loaded with the program, or early
// enough that the few bytes of static TLS it needs are still free.
[[gnu::tls_model("initial-exec")]] SELFTUNE_API extern thread_local constinit const CallInProgress* t_call_in_progress;

// Marks one plug-in call as under way in this thread for its lifetime. `block` and `call` must outlive it.
class CallGuard {
public:
    CallGuard(const char* block, const char* call) noexcept : self_{block, call, t_call_in_progress} {
        t_call_in_progress = &self_;
    }
    ~CallGuard() { t_call_in_progress = self_.outer; }
    CallGuard(const CallGuard&) = delete;
    CallGuard& operator=(const CallGuard&) = delete;

private:
    CallInProgress self_;
};

} // namespace selftune::host
