// `selftune identify`: data in, model, fit, ultimate point and a block's design out.
#include "identify_command.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <numbers>
#include <span>

#include "block.hpp"
#include "catalogue.hpp"
#include "scenario/csv_data.hpp"
#include "exit_status.hpp"
#include "studies/identify.hpp"
#include "json_text.hpp"
#include "numbers.hpp"
#include "output/publisher.hpp"
#include "registry.hpp"
#include "ultimate_point.hpp"
#include "loop/wiring.hpp"
#include "results/margins.hpp"

namespace selftune::app {

namespace {

namespace fs = std::filesystem;
using sim::CsvColumns;
using sim::IdentifyError;

// Where T0 came from, for the report.
struct SamplePeriod {
    std::optional<double> value;
    std::string source; // "--T0", "the spacing of column NAME", or empty when unknown
};

struct Design {
    std::string block, law;
    std::vector<std::string> input_names, output_names;
    std::vector<double> inputs, outputs;
    std::vector<std::string> derived; // inputs or parameters not given but derived, as NAME=VALUE
};

struct Ultimate {
    double Ku = NAN, Tu_samples = NAN;
    std::optional<double> Tu; // seconds, when T0 is known
    bool fallback = false;    // no crossing found: the routine's fallback Ku = 1, Tu = 2 T0
    int delay = 0;            // the input delay of the model it is the ultimate point of
};

// Model, ultimate point and coefficients as eval prints numbers (%.17g: every double read back exactly);
// settings and times the shortest way that reads back the same.
std::string show(double v) { return cli::format_number(v); }
std::string brief(double v) {
    char b[32];
    const auto r = std::to_chars(b, b + sizeof b, v);
    return std::string(b, r.ptr);
}

// a1..a3 -> 0, 2, 4; b1..b3 -> 1, 3, 5; -1 otherwise (the interleaved layout of every block's model).
int model_index(const std::string& n) {
    if (n.size() != 2 || (n[0] != 'a' && n[0] != 'b') || n[1] < '1' || n[1] > '3') return -1;
    return 2 * (n[1] - '1') + (n[0] == 'b' ? 1 : 0);
}

// x<k>: an element a port holds but the block does not read.
bool is_padding(const std::string& n) {
    return n.size() > 1 && n[0] == 'x' && std::all_of(n.begin() + 1, n.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string join(const std::vector<std::string>& v, const std::string& sep = " ") {
    std::string s;
    for (const std::string& x : v) s += (s.empty() ? "" : sep) + x;
    return s;
}

// The sample period from a time column: its mean spacing, where every spacing matches the first to 1e-6
// of it (times logged as k·T0 are equally spaced to rounding). A mean within 1e-9 of a 12-digit decimal is
// that decimal, so times written as k·T0 give T0 itself.
double spacing_of(const std::vector<double>& t, const std::vector<std::size_t>& lines, const std::string& name) {
    const std::size_t n = t.size();
    if (n < 2) throw IdentifyError("identify: time column " + name + ": one sample has no spacing; give --T0");
    const double first = t[1] - t[0];
    for (std::size_t k = 1; k < n; ++k) {
        const double d = t[k] - t[k - 1];
        if (!(d > 0.0))
            throw IdentifyError("identify: time column " + name + ": line " + std::to_string(lines[k]) +
                                    ": the times must increase, got " + brief(t[k - 1]) + " then " + brief(t[k]),
                                k);
        if (!(std::fabs(d - first) <= 1e-6 * first))
            throw IdentifyError("identify: time column " + name + ": line " + std::to_string(lines[k]) +
                                    ": a spacing of " + brief(d) + " s where the first is " + brief(first) +
                                    " s; the data must be sampled evenly (or give --T0)",
                                k);
    }
    const double mean = (t[n - 1] - t[0]) / static_cast<double>(n - 1);
    char b[40];
    std::snprintf(b, sizeof b, "%.12g", mean);
    const double rounded = std::strtod(b, nullptr);
    return std::fabs(rounded - mean) <= 1e-9 * mean ? rounded : mean;
}

Ultimate ultimate_of(const std::vector<double>& th, const SamplePeriod& T0, int delay) {
    Ultimate u;
    u.delay = delay;
    double Ku = NAN, Tu = NAN;
    // Tu is proportional to T0 (the period of the crossing in samples times T0): with T0 = 1 it is in samples.
    const double t0 = T0.value.value_or(1.0);
    int st = 0;
    if (delay == 0) {
        st = th.size() == 4 ? ultimate_point2({th[0], th[1], th[2], th[3]}, t0, &Ku, &Tu)
                            : ultimate_point3({th[0], th[1], th[2], th[3], th[4], th[5]}, t0, &Ku, &Tu);
    } else {
        // The delay lowers the frequency where the phase reaches -180°: the ultimate point of z^-d B/A is
        // the smallest gain that puts a proportional loop on the unit circle.
        const sim::ProcessPolynomials m = sim::model_polynomials(th, delay);
        const sim::Margins p = sim::loop_margins(m.A, m.B, sim::LawPolynomials{{1.0}, {1.0}, {1.0}}, t0);
        if (std::isfinite(p.smallest_gain_margin)) {
            Ku = p.smallest_gain_margin;
            Tu = 2.0 * std::numbers::pi / p.smallest_gain_margin_frequency;
        } else {
            st = 1;
            Ku = 1.0;
            Tu = 2.0 * t0;
        }
    }
    u.Ku = Ku;
    u.fallback = st != 0;
    u.Tu_samples = Tu / t0;
    if (T0.value) u.Tu = Tu;
    return u;
}

// The block's inputs by element name (the model, T0, the --tune values), run once through its plug-in.
Design design_of(const IdentifyOptions& o, const std::vector<double>& theta, int order, const SamplePeriod& T0) {
    Design out;
    out.block = *o.design;
    const std::string opt = "--design " + out.block;
    const BlockDescriptor* d = find_block(out.block);
    if (!d) throw UsageError("--design: no block named '" + out.block + "' (see selftune blocks)");
    if (d->family == Family::Laws || d->stateful())
        throw UsageError(opt + ": a control law, not a synthesis block; it designs nothing from a model");

    std::map<std::string, double> tuning;
    for (const std::string& t : o.tune) {
        const std::size_t eq = t.find('=');
        const std::string name = eq == std::string::npos ? "" : t.substr(0, eq);
        const auto v = eq == std::string::npos ? std::nullopt : cli::parse_number(t.substr(eq + 1));
        if (name.empty() || !v || !std::isfinite(*v))
            throw UsageError("--tune " + t + ": expected NAME=VALUE with a finite number, e.g. --tune xi=0.7");
        if (!tuning.emplace(name, *v).second) throw UsageError("--tune " + name + ": given twice");
    }

    std::vector<ParamValue> params;
    for (std::size_t i = 0; i < o.params.size(); ++i) {
        auto v = cli::parse_param(o.params[i]);
        if (!v)
            throw UsageError(opt + ": parameter " + std::to_string(i + 1) + ": '" + o.params[i] +
                             "' is neither a number nor []");
        params.push_back(*v);
    }
    // nD of the blocks with a given D, when not given: the number of coefficients d1, d2, ... in the tuning
    // (as a scenario derives it).
    if (params.empty() && d->num_params == 1 && d->params && std::string(d->params[0].name) == "nD") {
        int nd = 0;
        while (tuning.count("d" + std::to_string(nd + 1))) ++nd;
        params.push_back({static_cast<double>(nd)});
        out.derived.push_back("nD=" + std::to_string(nd));
    }
    if (params.size() < static_cast<std::size_t>(d->num_params)) {
        std::string names;
        for (int i = static_cast<int>(params.size()); i < d->num_params; ++i)
            names += std::string(names.empty() ? "" : ", ") + (d->params ? d->params[i].name : "?");
        throw UsageError(opt + ": needs " + std::to_string(d->num_params) + " dialog parameter" +
                         (d->num_params == 1 ? "" : "s") + " (-p VALUE each, in order), missing " + names);
    }

    const std::vector<double> first = first_elements(*d, params);
    out.input_names = input_names(*d, first);
    out.output_names = output_names(*d, first);
    int block_order = 2;
    for (const std::string& n : out.input_names)
        if (model_index(n) >= 0) block_order = std::max(block_order, model_index(n) / 2 + 1);
    if (block_order != order)
        throw UsageError(opt + ": reads a model of order " + std::to_string(block_order) + ", identified is order " +
                         std::to_string(order) + " (give --order " + std::to_string(block_order) + ")");

    std::vector<std::string> missing;
    std::vector<std::string> used;
    for (const std::string& n : out.input_names) {
        double v = 0.0;
        if (const int mi = model_index(n); mi >= 0) v = theta[static_cast<std::size_t>(mi)];
        else if (n == "T0") {
            if (!T0.value) missing.push_back("T0 (give --T0, or a time column)");
            v = T0.value.value_or(NAN);
        } else if (is_padding(n)) v = 0.0;
        else if (auto it = tuning.find(n); it != tuning.end()) {
            v = it->second;
            used.push_back(n);
        } else missing.push_back(n);
        out.inputs.push_back(v);
    }
    for (const auto& [name, v] : tuning) {
        (void)v;
        if (std::find(used.begin(), used.end(), name) == used.end())
            throw UsageError("--tune " + name + ": " + out.block + " has no tuning input named " + name +
                             " (its inputs: " + join(out.input_names) + ")");
    }
    if (!missing.empty())
        throw UsageError(opt + ": missing input" + (missing.size() == 1 ? " " : "s ") + join(missing, ", ") +
                         "; give each tuning input with --tune NAME=VALUE (its inputs: " + join(out.input_names) + ")");

    SearchPath path;
    path.dirs = o.block_path;
    Block b(out.block, params, path);
    b.negotiate();
    b.start();
    b.initialize();
    if (b.input().size() != out.inputs.size())
        throw HostError(out.block + ": declares " + std::to_string(b.input().size()) + " inputs, the catalogue names " +
                        std::to_string(out.inputs.size()));
    std::copy(out.inputs.begin(), out.inputs.end(), b.input().begin());
    b.outputs();
    out.outputs.assign(b.output().begin(), b.output().end());
    if (const BlockDescriptor* law = law_meant_for(*d)) out.law = law->name;
    return out;
}

// The estimate over time as CSV (time or sample index, the parameters, trace(P)), written through the result
// publisher: an exclusive temporary file in the target's folder, every write checked, renamed into place
// once complete (a link planted under any name is never written through).
std::string write_estimate(const std::string& target, const sim::RecursiveFit& fit, const std::vector<std::string>& names,
                           const std::vector<double>* time, const SamplePeriod& T0) {
    fs::path path(target);
    std::error_code ec;
    fs::path folder = path.parent_path();
    std::string name = path.filename().string();
    if (fs::is_directory(path, ec) || target.ends_with('/') || name.empty() || name == "." || name == "..") {
        folder = path;
        name = "estimate.csv";
        path /= name;
    }
    sim::Publisher files(folder.empty() ? fs::path(".") : folder);
    sim::OutputFile& f = files.create(name, size_t{1} << 20);
    std::string text = time || T0.value ? "time" : "k";
    for (const std::string& n : names) text += "," + n;
    text += ",trace_P\n";
    char b[32];
    auto num = [&](double v) {
        const auto r = std::to_chars(b, b + sizeof b, v);
        text.append(b, r.ptr);
    };
    for (std::size_t k = 0; k < fit.rows(); ++k) {
        if (time) num((*time)[k]);
        else if (T0.value) num(static_cast<double>(k) * *T0.value);
        else text += std::to_string(k);
        for (std::size_t i = 0; i < fit.params; ++i) {
            text += ',';
            num(fit.row(k)[i]);
        }
        text += ',';
        num(fit.trace_P[k]);
        text += '\n';
        if (text.size() > (1u << 20)) {
            files.write(f, text);
            files.check(f);
            text.clear();
        }
    }
    files.write(f, text);
    files.finish(f);
    files.publish();
    return path.string();
}

// The library's messages start with "identify: ", as the command's context does.
std::string without_prefix(const std::string& m) {
    return m.rfind("identify: ", 0) == 0 ? m.substr(10) : m;
}

int identify(const IdentifyOptions& o) {
    if (o.order != 2 && o.order != 3) throw UsageError("--order: must be 2 or 3, got " + std::to_string(o.order));
    if (o.delay < 0 || o.delay > 100) throw UsageError("--delay: must be from 0 to 100 samples, got " + std::to_string(o.delay));
    if (o.T0 && !(std::isfinite(*o.T0) && *o.T0 > 0.0)) throw UsageError("--T0: must be a positive number of seconds, got " + brief(*o.T0));
    if (o.out && !o.recursive) throw UsageError("--out: writes the estimate over time, which only --recursive makes");
    if (!o.recursive && (o.forgetting != 1.0 || o.directional || o.p0 != 1000.0 || o.trace_max != 1e6))
        throw UsageError("--forgetting, --directional, --p0 and --trace-max set the recursive estimator; add --recursive");
    if (!o.tune.empty() && !o.design) throw UsageError("--tune: sets a tuning input of the --design block; name the block");
    if (!o.params.empty() && !o.design) throw UsageError("-p: sets a dialog parameter of the --design block; name the block");

    // Which time column: the one named, else one called "time" when the header has it.
    std::optional<std::string> time_col = o.time;
    if (!time_col) {
        const CsvColumns head = sim::read_csv_columns(o.data, {});
        if (std::find(head.header.begin(), head.header.end(), "time") != head.header.end()) time_col = "time";
    }
    std::vector<sim::ColumnSelector> sel = {sim::parse_column_selector(o.u), sim::parse_column_selector(o.y)};
    if (time_col) sel.push_back(sim::parse_column_selector(*time_col));
    const CsvColumns data = sim::read_csv_columns(o.data, sel);
    const std::vector<double>& u = data.columns[0];
    const std::vector<double>& y = data.columns[1];
    const std::vector<double>* time = time_col ? &data.columns[2] : nullptr;

    SamplePeriod T0;
    if (o.T0) {
        T0.value = *o.T0;
        T0.source = "--T0";
    } else if (time) {
        T0.value = spacing_of(*time, data.lines, data.names[2]);
        T0.source = "the spacing of column " + data.names[2];
    }

    const sim::ModelStructure model{o.order, o.delay};
    std::vector<double> theta;
    sim::ModelFit quality;
    std::size_t regression_rows = 0;
    std::optional<sim::RecursiveFit> rec;
    if (o.recursive) {
        sim::RecursiveSettings rs;
        rs.forgetting = o.forgetting;
        rs.directional = o.directional;
        rs.p0 = o.p0;
        rs.trace_max = o.trace_max;
        rec = sim::fit_recursive(u, y, model, rs);
        theta.assign(rec->row(rec->rows() - 1), rec->row(rec->rows() - 1) + rec->params);
        quality = sim::evaluate_model(u, y, model, theta);
        regression_rows = y.size() - static_cast<std::size_t>(model.first_sample());
    } else {
        sim::BatchFit fit = sim::fit_batch(u, y, model);
        theta = fit.theta;
        regression_rows = fit.regression_rows;
        quality.residual_std = fit.residual_std;
        quality.fit_percent = fit.fit_percent;
    }
    const std::vector<std::string> names = sim::model_names(o.order);
    const Ultimate ult = ultimate_of(theta, T0, o.delay);
    std::optional<Design> design;
    if (o.design) design = design_of(o, theta, o.order, T0);
    std::optional<std::string> estimate_file;
    if (o.out) estimate_file = write_estimate(*o.out, *rec, names, time, T0);

    if (o.json) {
        JsonObject j;
        JsonObject dj;
        dj["file"] = o.data;
        dj["samples"] = data.rows();
        dj["u"] = data.names[0];
        dj["y"] = data.names[1];
        dj["time"] = time ? JsonObject(data.names[2]) : JsonObject(nullptr);
        j["data"] = dj;
        JsonObject mj;
        mj["order"] = o.order;
        mj["delay"] = o.delay;
        mj["method"] = o.recursive ? "recursive" : "batch";
        mj["names"] = names;
        mj["theta"] = theta;
        j["model"] = mj;
        JsonObject fj;
        fj["regression_rows"] = regression_rows;
        fj["residual_std"] = quality.residual_std;
        fj["fit_percent"] = quality.fit_percent;
        j["fit"] = fj;
        JsonObject tj;
        tj["value"] = T0.value ? JsonObject(*T0.value) : JsonObject(nullptr);
        tj["source"] = T0.value ? JsonObject(T0.source) : JsonObject(nullptr);
        j["T0"] = tj;
        JsonObject uj;
        uj["Ku"] = ult.Ku;
        uj["Tu"] = ult.Tu ? JsonObject(*ult.Tu) : JsonObject(nullptr);
        uj["Tu_samples"] = ult.Tu_samples;
        uj["fallback"] = ult.fallback;
        uj["delay"] = ult.delay;
        j["ultimate"] = uj;
        if (rec) {
            JsonObject rj;
            rj["forgetting"] = o.forgetting;
            rj["directional"] = o.directional;
            rj["p0"] = o.p0;
            rj["trace_max"] = o.trace_max;
            rj["final_trace_P"] = rec->trace_P.back();
            rj["file"] = estimate_file ? JsonObject(*estimate_file) : JsonObject(nullptr);
            j["recursive"] = rj;
        }
        if (design) {
            JsonObject des;
            des["block"] = design->block;
            des["law"] = design->law.empty() ? JsonObject(nullptr) : JsonObject(design->law);
            des["input_names"] = design->input_names;
            des["inputs"] = design->inputs;
            des["output_names"] = design->output_names;
            des["outputs"] = design->outputs;
            des["derived"] = design->derived;
            j["design"] = des;
        }
        std::printf("%s\n", json_text(j).c_str());
        return int{kOk};
    }

    std::printf("data      %s: %zu samples, u = column %s, y = column %s\n", o.data.c_str(), data.rows(),
                data.names[0].c_str(), data.names[1].c_str());
    if (rec)
        std::printf("model     order %d, delay %d, recursive least squares (forgetting %s%s), final estimate\n", o.order,
                    o.delay, brief(o.forgetting).c_str(), o.directional ? ", directional" : "");
    else
        std::printf("model     order %d, delay %d, batch least squares over %zu regression rows\n", o.order, o.delay,
                    regression_rows);
    for (std::size_t i = 0; i < theta.size(); ++i) std::printf("  %s = %s\n", names[i].c_str(), show(theta[i]).c_str());
    std::printf("fit       residual std %.6g, fit %.6g %% (the model's simulated output against y)\n", quality.residual_std,
                quality.fit_percent);
    if (T0.value) std::printf("T0        %s s (from %s)\n", brief(*T0.value).c_str(), T0.source.c_str());
    else std::printf("T0        unknown (no --T0 and no time column): periods in samples\n");
    const std::string of_delay =
        ult.delay ? " (of the model with its delay of " + std::to_string(ult.delay) + " samples)" : "";
    if (ult.Tu)
        std::printf("ultimate  Ku = %s, Tu = %s s%s%s\n", show(ult.Ku).c_str(), show(*ult.Tu).c_str(),
                    ult.fallback ? " (no crossing found: the fallback Ku = 1, Tu = 2 T0)" : "", of_delay.c_str());
    else
        std::printf("ultimate  Ku = %s, Tu = %s samples%s%s\n", show(ult.Ku).c_str(), show(ult.Tu_samples).c_str(),
                    ult.fallback ? " (no crossing found: the fallback Ku = 1, Tu = 2 T0)" : "", of_delay.c_str());
    if (design) {
        std::printf("design    %s%s:", design->block.c_str(),
                    design->law.empty() ? "" : (" (for " + design->law + ")").c_str());
        for (std::size_t i = 0; i < design->outputs.size(); ++i)
            std::printf(" %s = %s", design->output_names[i].c_str(), show(design->outputs[i]).c_str());
        std::printf("\n");
    }
    if (estimate_file) std::printf("estimate  over time in %s\n", estimate_file->c_str());
    return int{kOk};
}

} // namespace

CLI::App* add_identify_command(CLI::App& app, IdentifyOptions& o) {
    auto* sub = app.add_subcommand("identify", "Fit the process model a1 b1 a2 b2 [a3 b3] to measured u and y from a CSV "
                                               "file; print the fit, the ultimate point and a block's design");
    sub->add_option("data", o.data, "CSV file with a header line (e.g. a result.csv of selftune simulate)")->required();
    sub->add_option("--u", o.u, "Column of the process input: a header name or a 1-based number")->required();
    sub->add_option("--y", o.y, "Column of the measured output: a header name or a 1-based number")->required();
    sub->add_option("--time", o.time, "Column of the sample times (default: a column named time, if any); T0 is its spacing");
    sub->add_option("--order", o.order, "Model order, 2 or 3 (default 2)");
    sub->add_option("--delay", o.delay, "Input delay d in samples: b1 multiplies u(k-1-d) (default 0)");
    sub->add_option("--T0", o.T0, "Sample period in seconds (default: the time column's spacing)");
    sub->add_flag("--recursive", o.recursive, "The simulator's recursive least squares over the data instead of the batch fit");
    sub->add_option("--forgetting", o.forgetting, "--recursive: forgetting factor (default 1, none)");
    sub->add_flag("--directional", o.directional, "--recursive: directional forgetting");
    sub->add_option("--p0", o.p0, "--recursive: initial covariance P = p0 I (default 1000)");
    sub->add_option("--trace-max", o.trace_max, "--recursive: bound on trace(P) (default 1e6)");
    sub->add_option("--out", o.out, "--recursive: write the estimate over time to this CSV file (or estimate.csv in this folder)");
    sub->add_option("--design", o.design, "Run this synthesis block on the identified model and print its coefficients");
    sub->add_option("-p,--param", o.params, "--design: next dialog parameter of the block, as for eval")->allow_extra_args(false);
    sub->add_option("--tune", o.tune, "--design: a tuning input of the block, NAME=VALUE (repeatable)")->allow_extra_args(false);
    sub->add_option("--block-path", o.block_path,
                    "Folder to load plug-ins from (repeatable); default $SELFTUNE_BLOCK_PATH, else next to selftune")
        ->allow_extra_args(false);
    sub->add_flag("--json", o.json, "Print the results as one JSON object");
    sub->footer("See docs/identify.md.");
    return sub;
}

int run_identify_command(const IdentifyOptions& opts) {
    return run_command("identify: ", [&] {
        try {
            return identify(opts);
        } catch (const IdentifyError& e) {
            throw IdentifyError(without_prefix(e.what()), e.sample());
        }
    });
}

} // namespace selftune::app
