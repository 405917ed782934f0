// A comparison of synthesis blocks: the same scenario run once with each block and the law it is meant
// for, the tuning inputs the scenario lacks taken from one table of per-block defaults.
#include <algorithm>
#include <cmath>

#include "catalogue.hpp"
#include "output/plot.hpp"
#include "registry.hpp"
#include "studies/study.hpp"
#include "studies/study_format.hpp"

namespace selftune::sim {

namespace {

// (1 - 0.5 z^-1)^n: every closed-loop pole at 0.5, a settled response in a handful of samples.
std::vector<std::pair<std::string, std::function<double(double)>>> poles_at_half(int n) {
    std::vector<std::pair<std::string, std::function<double(double)>>> d;
    double c = 1.0;
    for (int i = 0; i <= n; ++i) {
        d.push_back({"d" + std::to_string(i), [c](double) { return c; }});
        c = c * -0.5 * static_cast<double>(n - i) / static_cast<double>(i + 1);
    }
    return d;
}

auto constant(double v) {
    return [v](double) { return v; };
}

bool is_polynomial_coefficient(const std::string& name) {
    return name.size() == 2 && name[0] == 'd' && name[1] >= '0' && name[1] <= '9';
}

bool is_model_or_period(const std::string& name) {
    static const std::vector<std::string> model = model_names(3);
    return name == "T0" || std::find(model.begin(), model.end(), name) != model.end();
}

int model_order_of(const BlockDescriptor& b, const std::vector<double>& p) {
    const std::vector<std::string> in = input_names(b, p);
    return std::find(in.begin(), in.end(), "a3") != in.end() ? 3 : 2;
}

const DesignDefault* defaults_of(const std::string& block) {
    for (const DesignDefault& d : design_defaults())
        if (d.block == block) return &d;
    return nullptr;
}

// First elements of the block's dialog parameters as the comparison sets them: nD of the blocks with a
// given D is the degree of the default D.
std::vector<double> parameters_for(const BlockDescriptor& b) {
    std::vector<double> p(static_cast<size_t>(b.num_params), NAN);
    const DesignDefault* d = defaults_of(b.name);
    for (int i = 0; i < b.num_params; ++i)
        if (d && std::string(b.params[i].name) == "nD")
            p[static_cast<size_t>(i)] =
                static_cast<double>(std::count_if(d->tuning.begin(), d->tuning.end(),
                                                  [](const auto& t) { return is_polynomial_coefficient(t.first); })) -
                1.0;
    return p;
}

} // namespace

// The one table of defaults. omega is a natural frequency in rad/s: 0.2/T0 puts the dominant poles at
// exp(-0.14 ± 0.14j) per sample for xi = 0.7, about 25 samples to settle. alpha ± j·beta are the poles
// of the z-plane placement. kappa weighs the control in the spectral factor.
const std::vector<DesignDefault>& design_defaults() {
    static const std::vector<DesignDefault> table = [] {
        std::vector<DesignDefault> t;
        const std::vector<std::pair<std::string, std::function<double(double)>>> xi_omega = {
            {"xi", constant(0.7)}, {"omega", [](double T0) { return 0.2 / T0; }}};
        for (const char* b : {"ug2_filt", "ug3_filt"}) t.push_back({b, {{"N", constant(10.0)}}});
        for (const char* b : {"pole2_k_v1", "pole2_m_v1", "pole2_dual", "pole3_dual"}) t.push_back({b, xi_omega});
        for (const char* b : {"pole2_k_v2", "pole2_m_v2"})
            t.push_back({b, {{"alpha", constant(0.8)}, {"beta", constant(0.1)}}});
        t.push_back({"pole2_r", poles_at_half(3)});
        t.push_back({"pole3_r", poles_at_half(5)});
        t.push_back({"pole2_s", {{"kappa", constant(0.05)}}});
        return t;
    }();
    return table;
}

const std::vector<std::pair<std::string, std::vector<std::pair<std::string, double>>>>& law_parameter_defaults() {
    static const std::vector<std::pair<std::string, std::vector<std::pair<std::string, double>>>> table = {
        {"law_params", {{"N", 10.0}, {"beta", 1.0}}},
    };
    return table;
}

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
    const BlockDescriptor* law = law_meant_for(*b);
    if (!law) throw ScenarioError("--designs: " + design + " is a control law, not a synthesis block");
    Scenario s = base;
    ControllerSettings& c = s.controller;
    const bool own = design == base.controller.synthesis;
    c.synthesis = design;
    c.law.clear();
    std::string taken;
    auto take_default = [&](std::map<std::string, double>& into, const std::string& name, double v) {
        into[name] = v;
        taken += (taken.empty() ? "" : " ") + name + "=" + study_format::number(v);
    };
    // The scenario's own block keeps its settings; another block takes the tuning values of the same
    // meaning (xi, omega, N, ...), but never the coefficients of a D meant for another block's degrees.
    if (!own) {
        c.tuning.clear();
        c.parameters.clear();
        const std::vector<std::string> in = input_names(*b, parameters_for(*b));
        const DesignDefault* d = defaults_of(design);
        for (const std::string& name : in) {
            if (is_model_or_period(name)) continue;
            auto given = base.controller.tuning.find(name);
            if (given != base.controller.tuning.end() && !is_polynomial_coefficient(name)) {
                c.tuning[name] = given->second;
                continue;
            }
            if (!d) continue;
            for (const auto& [n, value] : d->tuning)
                if (n == name) take_default(c.tuning, name, value(s.T0));
            // Inputs with neither (kind, f1, f2) are derived from the set point by the wiring, or refused.
        }
    } else if (const DesignDefault* d = defaults_of(design)) {
        for (const auto& [n, value] : d->tuning)
            if (!c.tuning.count(n) && !(is_polynomial_coefficient(n) && std::any_of(c.tuning.begin(), c.tuning.end(), [](const auto& t) {
                                            return is_polynomial_coefficient(t.first);
                                        })))
                take_default(c.tuning, n, value(s.T0));
    }
    // The law's own parameters: the scenario's when it runs this law, else the defaults.
    const bool same_law = base.controller.law == law->name ||
                          (base.controller.law.empty() && find_block(base.controller.synthesis) &&
                           law_meant_for(*find_block(base.controller.synthesis)) == law);
    if (!same_law) c.law_parameters.clear();
    for (const auto& [name, params] : law_parameter_defaults())
        if (name == law->name)
            for (const auto& [p, v] : params)
                if (!c.law_parameters.count(p)) take_default(c.law_parameters, p, v);
    if (note) *note = taken.empty() ? "" : "defaults: " + taken;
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
    parallel_for(designs.size(), jobs, [&](size_t i) {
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
