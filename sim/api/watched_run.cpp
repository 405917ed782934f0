// The watcher process of every selftune command, and the record its child keeps for it.
#include "selftune/watched_run.hpp"

#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "call_guard.hpp"
#include "output/publisher.hpp"
#include "run_record.hpp"

namespace selftune {

namespace {

// The signals a caller uses to stop or steer a command; those it gets itself the parent passes on.
constexpr int kPassedOn[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGALRM};

volatile pid_t g_child = 0;

extern "C" void pass_on(int sig, siginfo_t* info, void*) {
    // A signal from the terminal (SI_KERNEL) went to the whole foreground process group, the child included.
    if (info && info->si_code == SI_KERNEL) return;
    sigval value{};
    value.sival_int = sim::kPassedOnSignal;
    const int saved = errno;
    ::sigqueue(g_child, sig, value);
    errno = saved;
}

// What the parent says when the child ended outside selftune's own code.
void report_unfinished(const host::RunRecord& r, int code) {
    std::string text = "selftune: ";
    if (r.command[0]) text += std::string(r.command) + ": ";
    text += "the process ended with status " + std::to_string(code) +
            " before selftune's own code finished the command, so it failed";
    const int loaded = r.plugins.load();
    if (loaded > 0) {
        text += "; a plug-in it loaded ended it (";
        for (int i = 0; i < loaded && i < host::RunRecord::kNamed; ++i) text += (i ? ", " : "") + std::string(r.names[i]);
        if (loaded > host::RunRecord::kNamed)
            text += " and " + std::to_string(loaded - host::RunRecord::kNamed) + " more";
        text += ")";
    }
    text += "\n";
    [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
}

[[noreturn]] void end_by_signal(int sig) {
    ::signal(sig, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
    ::raise(sig);
    ::_exit(128 + sig); // a signal whose default action does not end the process
}

[[noreturn]] void watch(pid_t child, host::RunRecord& record, void* temps) {
    // The parent reads and writes no standard stream but error: the child's readers and writers see the
    // ends of the streams as they would without it.
    if (const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC); null >= 0) {
        ::dup2(null, STDIN_FILENO);
        ::dup2(null, STDOUT_FILENO);
        if (null > STDERR_FILENO) ::close(null);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0)
        if (errno != EINTR) ::_exit(host::kPluginEndedProcessStatus);
    const int outcome = record.outcome.load();
    if (outcome == host::RunRecord::kFinished) ::_exit(record.status);
    // Whatever the child was writing is no result of a finished command.
    sim::remove_temps_left(temps);
    if (outcome == host::RunRecord::kReported) ::_exit(host::kPluginEndedProcessStatus);
    if (WIFSIGNALED(status)) end_by_signal(WTERMSIG(status));
    report_unfinished(record, WIFEXITED(status) ? WEXITSTATUS(status) : status);
    ::_exit(host::kPluginEndedProcessStatus);
}

} // namespace

void start_watched_run() {
    const std::size_t record_size = (sizeof(host::RunRecord) + 63) / 64 * 64;
    const std::size_t size = record_size + sim::temp_table_size();
    void* shared = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED) return;
    auto* record = new (shared) host::RunRecord;
    void* temps = static_cast<char*>(shared) + record_size;

    // The signals wait while the two processes set themselves up: the parent passes them on once it knows
    // its child, and the child handles them as a process nobody watches would.
    sigset_t passed, old;
    sigemptyset(&passed);
    for (int sig : kPassedOn) sigaddset(&passed, sig);
    ::sigprocmask(SIG_BLOCK, &passed, &old);
    const pid_t parent = ::getpid();
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child < 0) {
        ::sigprocmask(SIG_SETMASK, &old, nullptr);
        ::munmap(shared, size);
        return;
    }
    if (child == 0) {
        // The child ends with its parent: nobody else would wait for it or tell its status.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::raise(SIGKILL);
        host::attach_run_record(record);
        sim::place_temp_table(temps, parent);
        ::sigprocmask(SIG_SETMASK, &old, nullptr);
        return;
    }
    g_child = child;
    struct sigaction sa {};
    sa.sa_sigaction = pass_on;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_SIGINFO | SA_RESTART;
    for (int sig : kPassedOn) {
        struct sigaction was {};
        ::sigaction(sig, nullptr, &was);
        // A signal the program was started ignoring stays ignored, in the child as well.
        if (was.sa_handler != SIG_IGN) ::sigaction(sig, &sa, nullptr);
    }
    ::sigprocmask(SIG_SETMASK, &old, nullptr);
    watch(child, *record, temps);
}

void note_watched_command(std::string_view name) { host::note_command(name); }

void finish_watched_run(int status) {
    std::fflush(nullptr);
    host::note_finished(status);
}

} // namespace selftune
