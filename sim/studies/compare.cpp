// A comparison of synthesis blocks: the same scenario run once with each block and the law it is meant
// for, the tuning inputs the scenario lacks taken from each block's own defaults.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>

#include "catalogue.hpp"
#include "output/plot.hpp"
#include "output/plot_overlay.hpp"
#include "output/study_files.hpp"
#include "results/metric_table.hpp"
#include "registry.hpp"
#include "selftune/catalogue.hpp"
#include "studies/compare.hpp"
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
    if (!b) throw ScenarioError("controller.synthesis: no block named '" + s.controller.synthesis + "' (see selftune blocks)",
                                ErrorSite{"controller.synthesis", {}, {}});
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
    if (!b) throw ScenarioError("--designs: no block named '" + design + "' (see selftune blocks)", ErrorSite{"--designs", {}, {}});
    if (!law_meant_for(*b)) throw ScenarioError("--designs: " + design + " is a control law, not a synthesis block",
                                                 ErrorSite{"--designs", {}, {}});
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
        if (!b) throw ScenarioError("--designs: no block named '" + d + "' (see selftune blocks)", ErrorSite{"--designs", {}, {}});
        if (!law_meant_for(*b)) throw ScenarioError("--designs: " + d + " is a control law, not a synthesis block",
                                                 ErrorSite{"--designs", {}, {}});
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

void compare_rows(const CompareTable& t, study_format::TableSink& sink) {
    using study_format::Cell;
    std::vector<std::string> names = {"design", "law"};
    for (const std::string& c : summary_columns()) names.push_back(c);
    names.push_back("verdict");
    names.push_back("note");
    sink.header(names);
    std::vector<Cell> row;
    for (const CompareRow& r : t.rows) {
        row.clear();
        row.push_back(Cell::of_text(r.design));
        row.push_back(Cell::of_text(r.law));
        study_format::append_summary_cells(row, r.summary);
        row.push_back(Cell::of_text(r.note));
        sink.row(row);
    }
}

std::string compare_csv(const CompareTable& t) {
    study_format::CsvText csv;
    compare_rows(t, csv);
    return std::move(csv.text());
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

namespace {

std::string fmt(double v) {
    if (!std::isfinite(v)) return "-";
    char b[64];
    std::snprintf(b, sizeof b, "%.4g", v);
    return b;
}

// Right-aligned in a column of that width, as printf's %*s.
std::string pad(const std::string& text, int width) {
    const size_t w = static_cast<size_t>(width);
    return text.size() < w ? std::string(w - text.size(), ' ') + text : text;
}

std::string compare_report(const CompareTable& t, const std::string& sort, const std::vector<double>& relative,
                           const std::vector<std::string>& files) {
    using study_format::appendf;
    std::string out;
    appendf(out, "%s: %zu design%s, %lld steps of %g s\n", t.base.name.c_str(), t.rows.size(),
            t.rows.size() == 1 ? "" : "s", t.base.steps, t.base.T0);
    // The columns of the metrics table that compare prints, with their headings and widths; the best
    // value of each column (smallest, among the designs whose loop did not fail) is marked with *.
    const std::vector<std::string>& columns = summary_columns();
    const std::vector<long> best = best_rows(t);
    std::string head;
    for (const std::string& c : columns)
        if (const MetricRow* m = find_metric(c); m->heading) head += " " + pad(m->heading, m->width) + " ";
    appendf(out, "%-12s %-14s%s %8s  %s\n", "design", "law", head.c_str(), "x_best", "verdict");
    for (size_t row = 0; row < t.rows.size(); ++row) {
        const CompareRow& r = t.rows[row];
        if (!r.ran) {
            appendf(out, "%-12s %-14s %s: %s\n", r.design.c_str(), "-", r.summary.verdict.c_str(), r.note.c_str());
            continue;
        }
        std::string cells;
        for (size_t i = 0; i < columns.size(); ++i)
            if (const MetricRow* m = find_metric(columns[i]); m->heading)
                cells += " " + pad(fmt(r.summary.values[i]), m->width) + (best[i] == static_cast<long>(row) ? "*" : " ");
        appendf(out, "%-12s %-14s%s %8s  %s\n", r.design.c_str(), r.law.c_str(), cells.c_str(), fmt(relative[row]).c_str(),
                r.summary.verdict.c_str());
    }
    appendf(out,
            "  overshoot in %%, settling in s, of the first and the last set-point step; ss_err in %% of the last "
            "step; * the best of a column (of the designs whose loop did not fail); x_best the design's %s over the "
            "best%s\n",
            sort.empty() ? "IAE" : sort.c_str(), sort.empty() ? "" : ", the rows in its order");
    if (!files.empty()) {
        appendf(out, "  results in %s:", t.base.output.dir.c_str());
        for (const std::string& f : files) appendf(out, " %s", std::filesystem::path(f).filename().string().c_str());
        out += "\n";
    }
    return out;
}

} // namespace

CompareOutcome run_compare(const Scenario& base, const CompareRequest& request) {
    if (request.write_files && base.output.plot) check_plot_format(base.output.plot_format);
    const std::vector<std::string> designs =
        request.designs.empty() ? designs_of_order(scenario_model_order(base)) : request.designs;
    if (!request.sort.empty()) {
        // A sort that names no column is refused before any design runs.
        CompareTable empty;
        sort_designs(empty, request.sort);
    }
    CompareOutcome out;
    out.table = compare_designs(base, designs, request.path, request.jobs);
    CompareTable& t = out.table;
    if (!request.sort.empty()) sort_designs(t, request.sort);
    out.x_best = relative_to_best(t, request.sort.empty() ? "IAE" : request.sort);
    if (request.write_files) {
        StudyFiles files(base.output.dir);
        files.text("compare.csv", compare_csv(t));
        files.text("compare.json", compare_json(t).dump(2) + "\n");
        if (base.output.plot) {
            std::vector<OverlayCurve> curves;
            for (const CompareRow& r : t.rows)
                if (r.ran)
                    curves.push_back({r.design, &r.signals, r.summary.verdict, r.summary.failed, base.actuator.umin,
                                      base.actuator.umax});
            files.drawn("compare." + base.output.plot_format, [&](std::FILE* f) {
                write_overlay_plot(f, base.output.plot_format, base.name + ": compared designs", curves);
            });
        }
        // A plot of another format left by an earlier comparison would sit beside tables it does not show.
        out.files = files.publish({"compare.svg", "compare.pdf", "compare.png"});
    }
    out.report = compare_report(t, request.sort, out.x_best, out.files);
    return out;
}

} // namespace selftune::sim
