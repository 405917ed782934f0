// A run's plot drawn here, one at a time, or in a child process of its own, many at a time.
#include "output/plot_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include "output/plot.hpp"

namespace selftune::sim {

namespace {

// A plot was drawn in this process: the plot module and PLplot's driver are loaded, and a child starts
// drawing without loading anything.
std::atomic<bool> g_drawn_here{false};

void draw_here(OutputFile& f, const PreparedRun& r, const PlotBuffer& buf) {
    const Scenario& s = r.scenario;
    write_plot(f.stream(), s.output.plot_format, s.name, buf, r.wiring, s);
    if (f.stream()) std::fflush(f.stream()); // PLplot closes the stream, except when there is nothing to draw
}

// What a child sends back through its pipe: how the drawing ended, the errno of the first failed write of
// the plot, the message of a failure.
struct ChildReport {
    enum : int { kDrawn = 0, kScenarioError = 1, kFailed = 2 };
    int outcome = kFailed;
    int write_error = 0;
    char message[1024] = {};
};

[[noreturn]] void draw_in_child(int out, OutputFile& f, const PreparedRun& r, const PlotBuffer& buf) {
    // The parent answers SIGINT and SIGTERM for both (it waits for this plot, then stops); a child the
    // parent no longer waits for has nobody to draw for.
    ::signal(SIGINT, SIG_IGN);
    ::signal(SIGTERM, SIG_IGN);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // A library that gives up with exit() (PLplot on a fatal error) ends this copy of the process at once:
    // run first, this skips the parent's exit handlers and the flushing of its buffered streams.
    std::atexit([] { ::_exit(1); });
    ChildReport report;
    try {
        draw_here(f, r, buf);
        report.outcome = ChildReport::kDrawn;
    } catch (const ScenarioError& e) {
        report.outcome = ChildReport::kScenarioError;
        std::snprintf(report.message, sizeof report.message, "%s", e.what());
    } catch (const std::exception& e) {
        std::snprintf(report.message, sizeof report.message, "%s", e.what());
    }
    report.write_error = f.error();
    const char* p = reinterpret_cast<const char*>(&report);
    for (size_t left = sizeof report; left > 0;) {
        const ssize_t n = ::write(out, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        p += n;
        left -= static_cast<size_t>(n);
    }
    // No exit handlers, no flushing of the parent's buffered streams copied into this process.
    ::_exit(0);
}

// Forks a child that draws the plot into f's file (the two share its open file) and waits for its report;
// none when no child could be started (a limit on processes or open files).
std::optional<ChildReport> draw_apart(const std::string& shown, OutputFile& f, const PreparedRun& r,
                                      const PlotBuffer& buf) {
    int pipe_fds[2];
    pid_t child;
    {
        std::unique_lock<std::mutex> lock(plplot_mutex());
        if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::nullopt;
        child = ::fork();
        if (child == 0) {
            lock.unlock(); // this thread's own lock, copied into the child: drawing there takes it again
            ::close(pipe_fds[0]);
            draw_in_child(pipe_fds[1], f, r, buf);
        }
        // Closed before the next child is forked, which would otherwise hold this pipe open.
        ::close(pipe_fds[1]);
        if (child < 0) {
            ::close(pipe_fds[0]);
            return std::nullopt;
        }
    }
    ChildReport report;
    char* p = reinterpret_cast<char*>(&report);
    size_t got = 0;
    while (got < sizeof report) {
        const ssize_t n = ::read(pipe_fds[0], p + got, sizeof report - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    ::close(pipe_fds[0]);
    int status = 0;
    pid_t waited;
    while ((waited = ::waitpid(child, &status, 0)) < 0 && errno == EINTR) {
    }
    // The report comes once the plot is drawn; without it the plot is not whole, however the child ended.
    if (got != sizeof report) {
        std::string how = "before it was done";
        if (waited == child && WIFSIGNALED(status)) how = "by signal " + std::to_string(WTERMSIG(status));
        else if (waited == child && WIFEXITED(status)) how = "with status " + std::to_string(WEXITSTATUS(status));
        throw std::runtime_error("cannot draw " + shown + ": the process drawing it ended " + how);
    }
    return report;
}

} // namespace

void draw_run_plot(Publisher& files, OutputFile& f, const PreparedRun& r, const PlotBuffer& buf, PlotPlace place) {
    std::optional<ChildReport> report;
    if (place == PlotPlace::Apart && g_drawn_here.load()) report = draw_apart(files.path_of(f.name()), f, r, buf);
    if (!report) {
        draw_here(f, r, buf);
        if (buf.rows() > 0) g_drawn_here = true; // an empty plot loads no driver
        return;
    }
    if (report->outcome == ChildReport::kScenarioError) throw ScenarioError(report->message);
    if (report->outcome != ChildReport::kDrawn) throw std::runtime_error(report->message);
    if (report->write_error) {
        // As finishing the file drawn here would report it.
        check_interrupt();
        throw PublishError("cannot write " + files.path_of(f.name()) + ": " + std::strerror(report->write_error));
    }
}

} // namespace selftune::sim
