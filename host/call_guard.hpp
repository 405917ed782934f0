// Knows which plug-in call is under way, so that a plug-in that ends the process (exit, quick_exit) from
// inside a call cannot make the run look like a success.
#pragma once

namespace selftune::host {

// Exit status of a process that a plug-in ended from inside one of its calls (EX_SOFTWARE of sysexits.h:
// an internal error, here of the plug-in).
inline constexpr int kPluginEndedProcessStatus = 70;

// Installs, once per process, the exit handlers that report a call in progress: they write
// "<program>: <block>: the plug-in ended the process during <call>" to standard error and end the process
// with kPluginEndedProcessStatus at once, before anything else the exit would run.
void install_exit_guard();

// Marks one plug-in call as under way in this thread for its lifetime. `block` and `call` must outlive it.
class CallGuard {
public:
    CallGuard(const char* block, const char* call);
    ~CallGuard();
    CallGuard(const CallGuard&) = delete;
    CallGuard& operator=(const CallGuard&) = delete;

private:
    const CallGuard* outer_;
    const char* block_;
    const char* call_;
    friend void report_call_in_progress();
};

} // namespace selftune::host
