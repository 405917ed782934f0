// The public simulator API (include/selftune/simulator.hpp): scenarios through the key table, runs through
// PreparedRun and run_loop, the metrics and summary.json's text.
#include "selftune/simulator.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>

#include "results/metric_table.hpp"
#include "results/results.hpp"
#include "results/prepared_run.hpp"
#include "scenario/scenario.hpp"
#include "scenario/scenario_keys.hpp"
#include "api/scenario_access.hpp"

namespace selftune {

// ---- Scenario ----

namespace {

// Settings are applied in list order, each through its key's row. An unknown key throws after the
// settings before it have already changed s, so callers pass a scenario they can drop on failure,
// as resolve does with its local one.
void apply_late(sim::Scenario& s, const std::vector<KeySetting>& late) {
    for (const KeySetting& k : late) {
        const auto& rows = sim::scenario_keys();
        if (std::none_of(rows.begin(), rows.end(), [&](const sim::KeyRow& r) { return r.key == k.key; }))
            throw ScenarioError(k.key + ": unknown key", ErrorSite{k.key, {}, {}});
        const sim::KeyValue v = std::visit([](const auto& x) { return sim::KeyValue(x); }, k.value);
        sim::set_key_as(s, k.key, v, k.shown_as.empty() ? k.key : k.shown_as);
    }
}

} // namespace

// Builds a new scenario and changes no member, so that set and set_as can try a change and keep
// the old state if this throws. parsed must hold a value. A late setting is applied over whatever
// the text and changes gave the same key.
sim::Scenario Scenario::Impl::resolve(const std::vector<std::string>& changes_now,
                                      const std::vector<KeySetting>& late_now) const {
    sim::Scenario s = parsed->load(changes_now);
    apply_late(s, late_now);
    return s;
}

void ScenarioAccess::apply(sim::Scenario& s, const std::vector<KeySetting>& settings) { apply_late(s, settings); }

sim::StudyBase ScenarioAccess::study_base(const Scenario& s) {
    sim::StudyBase b;
    b.text = s.impl_->text;
    b.source = s.impl_->source;
    b.base_dir = s.impl_->base_dir;
    b.overrides = s.impl_->changes;
    // The list is captured by value: the study may call adjust after the public Scenario has
    // changed or gone. With no late settings adjust stays empty.
    if (!s.impl_->late.empty()) b.adjust = [late = s.impl_->late](sim::Scenario& r) { apply_late(r, late); };
    return b;
}

Scenario::Scenario() : Scenario(builtin()) {}
Scenario::Scenario(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Scenario::Scenario(const Scenario& o) : impl_(std::make_unique<Impl>(*o.impl_)) {}
Scenario::Scenario(Scenario&&) noexcept = default;
Scenario& Scenario::operator=(const Scenario& o) {
    if (this != &o) impl_ = std::make_unique<Impl>(*o.impl_);
    return *this;
}
Scenario& Scenario::operator=(Scenario&&) noexcept = default;
Scenario::~Scenario() = default;

// The text is parsed with an empty change list and the changes go to resolve, so that parsed stays
// reusable for a later list. parsed has to be filled first, because resolve loads from it.
// base_dir stays empty.
Scenario Scenario::from_toml(std::string_view text, std::string_view source, const std::vector<std::string>& changes) {
    auto impl = std::make_unique<Impl>();
    impl->text = std::string(text);
    impl->source = std::string(source);
    impl->parsed.emplace(impl->text, impl->source, std::vector<std::string>{});
    impl->resolved = impl->resolve(changes, {});
    impl->changes = changes;
    return Scenario(std::move(impl));
}

Scenario Scenario::builtin() {
    // Read once: every later call (a loop of runs) copies the resolved scenario instead of parsing it again.
    static const Scenario parsed = from_toml(sim::default_scenario_toml(), "(built-in scenario)");
    // The return value is a copy with an Impl of its own, so a set on it does not reach the
    // static. It shares the static's settling, so default scenarios that are not changed wire
    // their blocks once per process.
    return parsed;
}

Scenario Scenario::from_file(const std::string& path, const std::vector<std::string>& changes) {
    auto impl = std::make_unique<Impl>();
    impl->text = sim::read_scenario_text(path);
    impl->source = path;
    // The scenario's data files sit beside it, wherever it is run from.
    impl->base_dir = std::filesystem::path(path).parent_path().string();
    impl->parsed.emplace(impl->text, impl->source, std::vector<std::string>{}, impl->base_dir);
    impl->resolved = impl->resolve(changes, {});
    impl->changes = changes;
    return Scenario(std::move(impl));
}

// New changes are appended, even for a key changed before. The list is built aside and stored only
// after resolve has accepted it, so a refused change leaves the scenario as it was.
Scenario& Scenario::set(const std::vector<std::string>& more) {
    std::vector<std::string> changes = impl_->changes;
    changes.insert(changes.end(), more.begin(), more.end());
    // The whole scenario is read again with the changes, so every check sees them (as --set does); its
    // text was parsed once.
    impl_->resolved = impl_->resolve(changes, impl_->late);
    impl_->changes = std::move(changes);
    // A new Settling, not a reset of the old one: copies made earlier may still hold that one, and
    // it remains right for them.
    impl_->settling = std::make_shared<Impl::Settling>();
    return *this;
}

Scenario& Scenario::set(std::string_view key, std::string_view value) {
    return set(std::vector<std::string>{std::string(key) + "=" + std::string(value)});
}

// Late settings outlive later calls of set, which pass them to resolve again: after set_as gives a
// key 2, set with 3 for the same key still resolves to 2.
Scenario& Scenario::set_as(const KeySetting& setting) {
    std::vector<KeySetting> late = impl_->late;
    late.push_back(setting);
    impl_->resolved = impl_->resolve(impl_->changes, late);
    impl_->late = std::move(late);
    impl_->settling = std::make_shared<Impl::Settling>();
    return *this;
}

Scenario& Scenario::set(std::string_view key, double value) {
    // These go first because the text of an infinity or a NaN has no point or exponent, and the
    // step below would turn inf into inf.0.
    if (!std::isfinite(value)) return set(key, std::string_view(std::isnan(value) ? "nan" : value > 0 ? "inf" : "-inf"));
    char buf[40];
    // Seventeen significant digits bring a double back exactly. 0.1 becomes 0.10000000000000001,
    // 1e20 becomes 1e+20 and stays so, and 5 becomes 5, then 5.0, so that it is not read as an
    // integer.
    std::snprintf(buf, sizeof buf, "%.17g", value);
    std::string text = buf;
    // TOML tells a float from an integer by its point or exponent.
    if (text.find_first_of(".eE") == std::string::npos) text += ".0";
    return set(key, std::string_view(text));
}

Scenario& Scenario::set(std::string_view key, long long value) { return set(key, std::string_view(std::to_string(value))); }
Scenario& Scenario::set(std::string_view key, bool value) { return set(key, std::string_view(value ? "true" : "false")); }

const std::vector<std::string>& Scenario::changes() const { return impl_->changes; }
std::string Scenario::to_json(int indent) const { return sim::scenario_json(impl_->resolved, indent); }
std::string Scenario::name() const { return impl_->resolved.name; }
long long Scenario::steps() const { return impl_->resolved.steps; }
double Scenario::sample_period() const { return impl_->resolved.T0; }
std::string Scenario::synthesis() const { return impl_->resolved.controller.synthesis; }
std::string Scenario::law() const { return impl_->resolved.controller.law; }

std::vector<ScenarioKey> Scenario::keys() {
    std::vector<ScenarioKey> out;
    for (const sim::KeyRow& r : sim::scenario_keys())
        out.push_back({r.key, r.type, r.default_text, r.range_text, r.meaning});
    return out;
}

// ---- Results ----

const std::vector<double>& Results::column(std::string_view name) const {
    for (size_t i = 0; i < names.size(); ++i)
        if (names[i] == name) return columns[i];
    throw std::out_of_range("results: no column '" + std::string(name) + "'");
}

double Metrics::value(std::string_view name) const {
    for (const auto& [n, v] : values)
        if (n == name) return v;
    throw std::out_of_range("metrics: no metric '" + std::string(name) + "'");
}

// ---- Simulation ----

namespace {

// The scenario a library run steps: it draws no plot, so the process is not made ready for the output
// between the samples that only a plot shows.
sim::Scenario without_plot(const sim::Scenario& s) {
    sim::Scenario r = s;
    r.output.plot = false;
    return r;
}

} // namespace

const sim::SettledScenario& Scenario::Impl::settled_for_run() const {
    // Threads running copies of one scenario wait here for the first. If settling throws, the flag
    // stays unset and the next caller tries again. The result is right only for the resolved
    // scenario this Settling was made with, which is why set and set_as replace it.
    std::call_once(settling->once, [&] { settling->settled.emplace(without_plot(resolved)); });
    return *settling->settled;
}

struct Simulation::Impl {
    Impl(const sim::Scenario& s, const sim::SettledScenario& settled, const SearchPath& path)
        : plot(s.output.plot), run(settled, path) {
        // The header is made from the wiring, so run has to be constructed first. The _true
        // columns depend on the loop having true parameters; counting them by suffix tells
        // fill_row how many cells to fill at the end.
        columns = sim::csv_header(run.wiring, run.loop.true_theta() != nullptr);
        for (const std::string& c : columns) ntrue += c.ends_with("_true") ? 1 : 0;
        row.resize(columns.size());
    }
    bool plot; // output.plot as the scenario gives it, for the summary
    sim::PreparedRun run;
    std::vector<std::string> columns;
    size_t ntrue = 0;
    std::vector<double> row;
    bool ran = false;
    // After the steps: the metrics as gathered, finished with the summary at its first look.
    std::optional<sim::Metrics> metrics;
    // summary() is const yet fills summary and empties metrics, so it holds this lock. The mutex
    // cannot be moved; a Simulation moves by its pointer to the Impl.
    std::mutex summarising;
    std::optional<Summary> summary;

    // The record as a line of result.csv, in its column order.
    void fill_row(const sim::StepRecord& r) {
        // The cells have to follow csv_header's order and fill the row exactly. With four values
        // in theta and three in coef, trace_p lands at index 11 and the true parameters start at
        // 12.
        size_t i = 0;
        row[i++] = r.t;
        row[i++] = r.w;
        row[i++] = r.y;
        row[i++] = r.u;
        for (double v : r.theta) row[i++] = v;
        for (double v : r.coef) row[i++] = v;
        row[i++] = r.trace_p;
        for (size_t j = 0; j < ntrue; ++j) row[i++] = r.true_theta ? (*r.true_theta)[j] : NAN;
    }
};

Simulation::Simulation(const Scenario& s, const SearchPath& path)
    : impl_(std::make_unique<Impl>(s.impl_->resolved, s.impl_->settled_for_run(), path)) {}
Simulation::Simulation(Simulation&&) noexcept = default;
Simulation& Simulation::operator=(Simulation&&) noexcept = default;
Simulation::~Simulation() = default;

const std::vector<std::string>& Simulation::columns() const { return impl_->columns; }
std::string Simulation::synthesis() const { return impl_->run.wiring.synthesis; }
std::string Simulation::law() const { return impl_->run.wiring.law; }
long long Simulation::steps() const { return impl_->run.scenario.steps; }

// r must be the run that gave m: the held and limited step counts are read from its loop, not from
// m. m is taken as it stands, so summary() finishes it before the call. shown affects the JSON
// text only.
Summary ScenarioAccess::summary_of(const sim::PreparedRun& r, const sim::Metrics& m, const sim::Scenario* shown) {
    Summary s;
    s.synthesis = r.wiring.synthesis;
    s.law = r.wiring.law;
    Metrics& o = s.metrics;
    o.controlled_steps = m.controlled_steps;
    o.IAE = m.iae;
    o.ISE = m.ise;
    o.control_effort = m.effort;
    o.control_variation = m.variation;
    o.max_abs_u = m.max_abs_u;
    o.nonfinite_u_held = r.loop.held_nonfinite();
    o.limited_steps = r.loop.limited();
    o.setpoint_steps = m.steps_total;
    for (const sim::StepMetrics& st : m.steps)
        o.steps.push_back({st.at, st.from, st.to, st.overshoot, st.rise_time, st.settling_time});
    o.estimate_names = sim::model_names(r.wiring.order);
    o.final_estimate = m.final_theta;
    o.final_true = m.final_true;
    o.in_class = m.in_class;
    o.final_error = m.final_error;
    for (const sim::MetricRow& row : sim::metric_table()) o.values.emplace_back(row.name, sim::metric_value(row, m));
    s.json = sim::summary_json(shown ? *shown : r.scenario, r.wiring, m, {});
    return s;
}

void Simulation::run_steps(const std::function<void(const Step&)>& on_step) {
    if (impl_->ran) throw std::logic_error("selftune::Simulation: a simulation runs once; make a new one to run again");
    // Set before the first step, so a run that throws cannot be started again on a loop already
    // advanced.
    impl_->ran = true;
    Impl& im = *impl_;
    if (on_step) {
        Step step;
        // metrics is assigned only when the loop returns, so after an exception summary() still
        // refuses. One Step and one row are overwritten at each sample; a callback that needs a
        // value later has to copy it, as collect does.
        im.metrics = sim::run_steps(im.run, [&](const sim::StepRecord& r) {
            im.fill_row(r);
            step.k = r.k;
            step.t = r.t;
            step.w = r.w;
            step.y = r.y;
            step.u = r.u;
            step.estimate = r.theta;
            step.coefficients = r.coef;
            step.trace_p = r.trace_p;
            step.true_parameters = r.true_theta ? std::span<const double>(*r.true_theta) : std::span<const double>();
            step.controlled = r.controlled;
            step.row = im.row;
            on_step(step);
        });
    } else {
        im.metrics = sim::run_steps(im.run, [](const sim::StepRecord&) {});
    }
}

const Summary& Simulation::summary() const {
    Impl& im = *impl_;
    const std::lock_guard lock(im.summarising);
    if (!im.summary) {
        if (!im.metrics)
            throw std::logic_error("selftune::Simulation: no summary of a run that has not been made or did not end");
        // Finished once: the metrics are taken out, so that a finish that failed is never run again.
        sim::Metrics m = std::move(*im.metrics);
        // Moving the value out leaves the optional engaged; the reset makes a call after a failed
        // finish throw the logic_error above instead of finishing an emptied object.
        im.metrics.reset();
        m.finish(im.run.loop);
        sim::Scenario shown = im.run.scenario;
        shown.output.plot = im.plot;
        im.summary = ScenarioAccess::summary_of(im.run, m, &shown);
    }
    return *im.summary;
}

Summary Simulation::run(const std::function<void(const Step&)>& on_step) {
    run_steps(on_step);
    return summary();
}

// Turns the rows into columns: cell i of each step's row goes to column i. The reserve only spares
// reallocation; the length comes from the steps made.
Results Simulation::collect() {
    Results res;
    res.names = impl_->columns;
    res.columns.resize(res.names.size());
    const auto n = static_cast<size_t>(impl_->run.scenario.steps);
    for (auto& c : res.columns) c.reserve(n);
    res.summary = run([&](const Step& s) {
        for (size_t i = 0; i < s.row.size(); ++i) res.columns[i].push_back(s.row[i]);
    });
    return res;
}

Summary simulate(const Scenario& s, const std::function<void(const Step&)>& on_step, const SearchPath& path) {
    Simulation sim(s, path);
    return sim.run(on_step);
}

Results simulate_collect(const Scenario& s, const SearchPath& path) {
    Simulation sim(s, path);
    return sim.collect();
}

} // namespace selftune
