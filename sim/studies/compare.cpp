// A comparison of synthesis blocks: the same scenario run once with each block and the law it is meant
// for, the tuning inputs the scenario lacks taken from each block's own defaults.
#include <algorithm>
#include <cmath>

#include "catalogue.hpp"
#include "output/plot.hpp"
#include "registry.hpp"
#include "selftune/catalogue.hpp"
#include "studies/study.hpp"
#include "studies/study_format.hpp"

namespace selftune::sim {

namespace {

int model_order_of(const BlockDescriptor& b, const std::vector<double>& p) {
    const std::vector<std::string> in = input_names(b, p);
    return std::find(in.begin(), in.end(), "a3") != in.end() ? 3 : 2;
}

// The block's defaults at the sample period T0 (unit T0 for what does not depend on it).
std::vector<catalogue::TuningDefault> defaults_of(const BlockDescriptor& b, double T0 = 1.0) {
    return catalogue::tuning_defaults(b.name, T0);
}

// First elements of the block's dialog parameters as the comparison sets them: nD of the blocks with a
// given D is the degree of the default D.
std::vector<double> parameters_for(const BlockDescriptor& b) {
    std::vector<double> p(static_cast<size_t>(b.num_params), NAN);
    const std::vector<catalogue::TuningDefault> d = defaults_of(b);
    for (int i = 0; i < b.num_params; ++i)
        if (std::string(b.params[i].name) == "nD")
            p[static_cast<size_t>(i)] =
                static_cast<double>(std::count_if(d.begin(), d.end(),
                                                  [](const auto& t) { return is_polynomial_coefficient(t.name); })) -
                1.0;
    return p;
}

} // namespace

int scenario_model_order(const Scenario& s) {
    if (s.estimator.order != 0) return s.estimator.order;
    const BlockDescriptor* b = find_block(s.controller.synthesis);
    if (!b) throw ScenarioError("controller.synthesis: no block named '" + s.controller.synthesis + "' (see selftune blocks)");
    return model_order_of(*b, parameters_for(*b));
}

std::vector<std::string> designs_of_order(int order) {
    std::vector<std::string> out;
    for (const BlockDescriptor* b : registry())
        if (law_meant_for(*b) && model_order_of(*b, parameters_for(*b)) == order) out.push_back(b->name);
    return out;
}

Scenario scenario_for_design(const Scenario& base, const std::string& design, std::string* note) {
    const BlockDescriptor* b = find_block(design);
    if (!b) throw ScenarioError("--designs: no block named '" + design + "' (see selftune blocks)");
    if (!law_meant_for(*b)) throw ScenarioError("--designs: " + design + " is a control law, not a synthesis block");
    Scenario s = base;
    ControllerSettings& c = s.controller;
    // Every design runs the law it is meant for; another block than the scenario's takes the tuning as
    // written for the scenario's block (the wiring keeps what means the same, defaults the rest).
    if (design != c.synthesis) {
        c.tuning_written_for = c.synthesis;
        for (const auto& [k, v] : c.tuning) c.carried_tuning.insert(k);
        for (const auto& [k, v] : c.parameters) c.carried_parameters.insert(k);
        for (const auto& [k, v] : c.law_parameters) c.carried_law_parameters.insert(k);
    }
    c.synthesis = design;
    c.law.clear();
    c.carried_law = false;
    if (note) {
        // The tuning this design takes from its defaults, as the comparison's note gives it.
        std::string taken;
        try {
            for (const auto& [k, v] : resolve_wiring(s, Setpoint(s.setpoint)).defaulted)
                taken += (taken.empty() ? "" : " ") + k.substr(k.find('.') + 1) + "=" + study_format::number(v);
        } catch (const ScenarioError&) {
            // The run itself reports why this design cannot run the scenario.
        }
        *note = taken.empty() ? "" : "defaults: " + taken;
    }
    return s;
}

CompareTable compare_designs(const Scenario& base, const std::vector<std::string>& designs, const SearchPath& path,
                             unsigned jobs) {
    // A name that is no synthesis block is a mistake on the command line, not a finding.
    for (const std::string& d : designs) {
        const BlockDescriptor* b = find_block(d);
        if (!b) throw ScenarioError("--designs: no block named '" + d + "' (see selftune blocks)");
        if (!law_meant_for(*b)) throw ScenarioError("--designs: " + d + " is a control law, not a synthesis block");
    }
    CompareTable t;
    t.base = base;
    t.rows.resize(designs.size());
    parallel_for(designs.size(), study_jobs(base, jobs), [&](size_t i) {
        CompareRow& row = t.rows[i];
        row.design = designs[i];
        try {
            Scenario s = scenario_for_design(base, designs[i], &row.note);
            PreparedRun r(std::move(s), path);
            row.law = r.wiring.law;
            row.signals = PlotBuffer(static_cast<size_t>(r.scenario.output.plot_points), plot_row_width(r.wiring));
            const Metrics m = run_loop(r, [&](const StepRecord& rec) { row.signals.add(rec); });
            row.summary = summarize(r, m);
            row.ran = true;
        } catch (const std::exception& e) {
            // A block that cannot run this scenario is a finding of the comparison, not its failure.
            row.ran = false;
            row.summary = RunSummary{};
            row.summary.verdict = "skipped";
            row.note = e.what();
        }
    });
    return t;
}

bool ranks(const CompareRow& r) { return r.ran && !r.summary.failed; }

namespace {

size_t column_index(const std::string& metric, const char* option) {
    const std::vector<std::string>& columns = summary_columns();
    const auto at = std::find(columns.begin(), columns.end(), metric);
    if (at != columns.end()) return static_cast<size_t>(at - columns.begin());
    std::string list;
    for (const std::string& c : columns) list += (list.empty() ? "" : ", ") + c;
    throw ScenarioError(std::string(option) + " " + metric + ": not a column of the comparison (" + list + ")");
}

} // namespace

void sort_designs(CompareTable& t, const std::string& metric) {
    const size_t i = column_index(metric, "--sort");
    auto key = [&](const CompareRow& r) { return ranks(r) && std::isfinite(r.summary.values[i]); };
    std::stable_sort(t.rows.begin(), t.rows.end(), [&](const CompareRow& a, const CompareRow& b) {
        if (key(a) != key(b)) return key(a);
        return key(a) && a.summary.values[i] < b.summary.values[i];
    });
}

std::vector<long> best_rows(const CompareTable& t) {
    std::vector<long> best(summary_columns().size(), -1);
    for (size_t c = 0; c < best.size(); ++c)
        for (size_t r = 0; r < t.rows.size(); ++r) {
            if (!ranks(t.rows[r])) continue;
            const double v = t.rows[r].summary.values[c];
            if (std::isfinite(v) && (best[c] < 0 || v < t.rows[static_cast<size_t>(best[c])].summary.values[c]))
                best[c] = static_cast<long>(r);
        }
    return best;
}

std::vector<double> relative_to_best(const CompareTable& t, const std::string& metric) {
    const size_t c = column_index(metric, "--sort");
    const long b = best_rows(t)[c];
    const double best = b < 0 ? NAN : t.rows[static_cast<size_t>(b)].summary.values[c];
    std::vector<double> out;
    for (const CompareRow& r : t.rows)
        out.push_back(r.ran && best > 0.0 && std::isfinite(r.summary.values[c]) ? r.summary.values[c] / best : NAN);
    return out;
}

std::string compare_csv(const CompareTable& t) {
    std::string out = "design,law";
    for (const std::string& c : summary_columns()) out += "," + c;
    out += ",verdict,note\n";
    for (const CompareRow& r : t.rows) {
        std::string line = study_format::cell(r.design) + "," + study_format::cell(r.law);
        study_format::append_summary_cells(line, r.summary);
        line += "," + study_format::cell(r.note) + "\n";
        out += line;
    }
    return out;
}

nlohmann::json compare_json(const CompareTable& t) {
    nlohmann::json j = nlohmann::json::object();
    j["scenario"] = scenario_to_json(t.base);
    nlohmann::json rows = nlohmann::json::array();
    for (const CompareRow& r : t.rows) {
        nlohmann::json row = nlohmann::json::object();
        row["design"] = r.design;
        row["law"] = r.ran ? nlohmann::json(r.law) : nlohmann::json(nullptr);
        if (r.ran) row["metrics"] = study_format::summary_json(r.summary);
        row["verdict"] = r.summary.verdict;
        row["note"] = r.note;
        rows.push_back(row);
    }
    j["designs"] = rows;
    return j;
}

} // namespace selftune::sim
