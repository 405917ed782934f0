// The public Scenario's inside, for the API's own files: the text it was read from with its changes, so
// that a study re-reads it with each run's changes exactly as the command line's scenario is re-read.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "results/prepared_run.hpp"
#include "scenario/scenario.hpp"
#include "scenario/scenario_keys.hpp"
#include "selftune/simulator.hpp"
#include "studies/study.hpp"

namespace selftune {

struct Scenario::Impl {
    std::string text, source;
    std::string base_dir; // the folder its data files are relative to (a file's own folder)
    // The text parsed once: every change reads a copy of it with the changes applied, never the text again
    // (copies of the scenario share it).
    std::optional<sim::ParsedScenario> parsed;
    std::vector<std::string> changes;
    std::vector<KeySetting> late; // set_as: applied after everything else
    sim::Scenario resolved;
    // What a run of it resolves first, the scenario (set up to draw nothing, as a library run is) settled to
    // the wiring of its blocks: worked out by the first run and shared by the copies of the scenario made
    // since, so that a loop of runs from one scenario wires its blocks once. A change starts afresh.
    struct Settling {
        std::once_flag once;
        std::optional<sim::SettledScenario> settled;
    };
    std::shared_ptr<Settling> settling = std::make_shared<Settling>();
    const sim::SettledScenario& settled_for_run() const;

    // The text with the changes, read and checked, then the late settings.
    sim::Scenario resolve(const std::vector<std::string>& changes_now, const std::vector<KeySetting>& late_now) const;
};

struct ScenarioAccess {
    static const sim::Scenario& resolved(const Scenario& s) { return s.impl_->resolved; }
    // The study base a sweep runs from: the text, its changes, and the late settings applied to every run.
    static sim::StudyBase study_base(const Scenario& s);
    // Settings applied through their key rows, as set_as applies them.
    static void apply(sim::Scenario& s, const std::vector<KeySetting>& settings);
    // A run's summary as the public API gives it (summary.json's text without files), with the scenario
    // shown as `shown` when given (the run's own, set up to draw nothing).
    static Summary summary_of(const sim::PreparedRun& r, const sim::Metrics& m, const sim::Scenario* shown = nullptr);
};

} // namespace selftune
