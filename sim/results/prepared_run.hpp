// One run of a scenario as a library call: the scenario resolved to loaded blocks and a loop, then stepped
// to its end with the metrics gathered; what each step leaves goes to the caller's own sink (result files,
// a study's table, a user's callback). The command line, the studies and the public API all run this way.
#pragma once

#include <utility>

#include "block.hpp"
#include "loop/loop.hpp"
#include "results/results.hpp"
#include "results/verdict.hpp"
#include "scenario/scenario.hpp"
#include "loop/wiring.hpp"

namespace selftune::sim {

// A scenario resolved to the wiring of its blocks, its controller settled to what the wiring uses (tuning
// written for another synthesis block set aside, the block's defaults filled in), so that it runs the
// same loop again. It follows from the scenario alone (the blocks' layouts are compiled in): one made once
// prepares any number of runs. Refused with ScenarioError as PreparedRun is.
struct SettledScenario {
    explicit SettledScenario(Scenario s);
    Scenario scenario;
    Wiring wiring;
};

// A scenario resolved down to loaded blocks and a loop ready for its first step. Constructing it is the
// last point where the run can be refused (ScenarioError, HostError); nothing has been written yet.
// Each instance owns its blocks, so instances on different threads are independent.
class PreparedRun {
public:
    PreparedRun(Scenario s, const SearchPath& path);
    PreparedRun(SettledScenario s, const SearchPath& path);
    PreparedRun(const PreparedRun&) = delete;
    PreparedRun& operator=(const PreparedRun&) = delete;

    // The scenario as it runs: its controller settled to what the wiring uses (tuning written for another
    // synthesis block set aside, the block's defaults filled in), so that it runs the same loop again.
    const Scenario scenario;
    const Wiring wiring;
    PluginBlocks blocks;
    Loop loop;
};

// The metrics of a scenario's run, set up for its set-point kind (step responses for steps and squares).
Metrics metrics_for(const Scenario& s);

// Steps the loop through the scenario's steps, feeding each step's record to the metrics and then to
// on_step(const StepRecord&), then terminates both blocks (an error either reports at its end fails the
// run, as HostError); returns the metrics gathered on the way, not yet finished: m.finish(r.loop) works
// out the end-of-run figures (the verdict, the final loop's design health and margins, the estimate's
// error), for a caller that asks for them later or never. A run whose y or u leaves the divergence bounds
// (or is not finite) stops after that step: m.verdict.diverged. A prepared run runs once.
template <class OnStep>
Metrics run_steps(PreparedRun& r, OnStep&& on_step) {
    Metrics m = metrics_for(r.scenario);
    const DivergenceWatch watch(r.scenario);
    const long long n = r.scenario.steps;
    for (long long k = 0; k < n; ++k) {
        const StepRecord& rec = r.loop.step();
        // A diverged step is the last: its record still goes to the metrics and the sink, so the result
        // files end with the step that crossed the bound.
        const bool diverged = watch.check(rec, m.verdict);
        m.add(rec);
        on_step(rec);
        if (diverged) [[unlikely]]
            break;
    }
    r.blocks.terminate();
    return m;
}

// The same with the metrics finished: the run's verdict and every end-of-run figure (m.verdict.failed()).
template <class OnStep>
Metrics run_loop(PreparedRun& r, OnStep&& on_step) {
    Metrics m = run_steps(r, std::forward<OnStep>(on_step));
    m.finish(r.loop);
    return m;
}

inline Metrics run_loop(PreparedRun& r) {
    return run_loop(r, [](const StepRecord&) {});
}

} // namespace selftune::sim
