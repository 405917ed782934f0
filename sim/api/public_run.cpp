// The public run to result files (include/selftune/simulator.hpp) and the stop on SIGINT and SIGTERM
// (include/selftune/interrupts.hpp): a run as `selftune simulate` makes it, through output/'s publisher.
#include "selftune/interrupts.hpp"
#include "selftune/simulator.hpp"

#include <csignal>

#include "api/scenario_access.hpp"
#include "output/mat_file.hpp"
#include "output/plot.hpp"
#include "output/publisher.hpp"
#include "output/run_files.hpp"
#include "output/run_report.hpp"

namespace selftune {

struct StopOnSignals::Saved {
    sim::InterruptHandlers handlers;
    struct sigaction xfsz {};
};

StopOnSignals::StopOnSignals() : saved_(std::make_unique<Saved>()) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGXFSZ, &ignore, &saved_->xfsz);
}

StopOnSignals::~StopOnSignals() { sigaction(SIGXFSZ, &saved_->xfsz, nullptr); }

int interrupt_signal() { return sim::interrupt_signal(); }
void check_interrupt() { sim::check_interrupt(); }
void reraise_interrupt() { sim::reraise_interrupt(); }

FileRun simulate_to_files(const Scenario& scenario, const SearchPath& path,
                          const std::function<void(long long done, long long total)>& progress) {
    sim::Scenario s = ScenarioAccess::resolved(scenario);
    // A missing plot driver or .mat module refuses the run before any block is loaded or file touched.
    if (s.output.plot) sim::check_plot_format(s.output.plot_format);
    if (s.output.mat) sim::check_mat_output();
    sim::PreparedRun r(std::move(s), path);
    const long long total = r.scenario.steps;
    std::unique_ptr<sim::RunOutput> out = sim::run_to_files(r, [&](long long done) {
        if (progress) progress(done, total);
    });
    FileRun f;
    f.files = sim::publish_run(r, *out);
    f.summary = ScenarioAccess::summary_of(r, out->metrics);
    f.failed = out->metrics.verdict.failed();
    f.verdict = out->metrics.verdict.text();
    f.report = sim::run_report(r, *out, f.files);
    return f;
}

} // namespace selftune
