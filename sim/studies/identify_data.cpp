// Identification from a data file: reading the columns, the sample period, the fit, the ultimate point,
// a block's design from the model and the estimate file.
#include "studies/identify_data.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <numbers>

#include "catalogue.hpp"
#include "loop/wiring.hpp"
#include "output/plot.hpp"
#include "output/plot_series.hpp"
#include "output/publisher.hpp"
#include "registry.hpp"
#include "results/design_health.hpp"
#include "results/margins.hpp"
#include "studies/identify_loop.hpp"
#include "ultimate_point.hpp"

namespace selftune::sim {

namespace {

namespace fs = std::filesystem;

// Times and spacings the shortest way that reads back the same.
std::string brief(double v) {
    // The shortest form of a double takes at most 24 characters, so 32 are enough and the error
    // code needs no test. to_chars writes no terminator, hence the string is cut at r.ptr.
    char b[32];
    const auto r = std::to_chars(b, b + sizeof b, v);
    return std::string(b, r.ptr);
}

// a1..a3 -> 0, 2, 4; b1..b3 -> 1, 3, 5; -1 otherwise (the interleaved layout of every block's model).
int model_index(const std::string& n) {
    // "b2" gives 2·1 + 1 = 3, while "a4" and "d1" give -1. The result serves both as an index into
    // theta and, halved plus one, as the order the coefficient belongs to.
    if (n.size() != 2 || (n[0] != 'a' && n[0] != 'b') || n[1] < '1' || n[1] > '3') return -1;
    return 2 * (n[1] - '1') + (n[0] == 'b' ? 1 : 0);
}

// x<k>: an element a port holds but the block does not read.
bool is_padding(const std::string& n) {
    // At least one digit is required: "x12" is padding, a bare "x" is not and is treated like any
    // other input name.
    return n.size() > 1 && n[0] == 'x' && std::all_of(n.begin() + 1, n.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string join(const std::vector<std::string>& v, const std::string& sep = " ") {
    std::string s;
    for (const std::string& x : v) s += (s.empty() ? "" : sep) + x;
    return s;
}

} // namespace

// Checks every step against the first one and then returns the mean step. lines runs parallel to t
// and serves only the messages, which give the line in the file, while the exception carries the
// sample index.
double spacing_of(const std::vector<double>& t, const std::vector<std::size_t>& lines, const std::string& name) {
    const std::size_t n = t.size();
    if (n < 2) throw IdentifyError("identify: time column " + name + ": one sample has no spacing; give --T0");
    const double first = t[1] - t[0];
    // At k = 1 the step is compared with itself, so only its sign matters there. That test also
    // guarantees first > 0 before it scales the tolerance below.
    for (std::size_t k = 1; k < n; ++k) {
        const double d = t[k] - t[k - 1];
        if (!(d > 0.0))
            throw IdentifyError("identify: time column " + name + ": line " + std::to_string(lines[k]) +
                                    ": the times must increase, got " + brief(t[k - 1]) + " then " + brief(t[k]),
                                k);
        // The tolerance is relative: a first step of 0.1 s allows later ones to differ by 1e-7 s,
        // enough for times written with rounded decimals.
        if (!(std::fabs(d - first) <= 1e-6 * first))
            throw IdentifyError("identify: time column " + name + ": line " + std::to_string(lines[k]) +
                                    ": a spacing of " + brief(d) + " s where the first is " + brief(first) +
                                    " s; the data must be sampled evenly (or give --T0)",
                                k);
    }
    // The intermediate times cancel out, so only the rounding of the two end times enters, divided
    // by the number of steps.
    const double mean = (t[n - 1] - t[0]) / static_cast<double>(n - 1);
    char b[40];
    // Removes the binary noise of the subtraction: a mean of 0.10000000000000002 prints as 0.1 and
    // reads back as 0.1. The rounded value is used only if it lies within 1e-9 of the mean,
    // relatively.
    std::snprintf(b, sizeof b, "%.12g", mean);
    const double rounded = std::strtod(b, nullptr);
    return std::fabs(rounded - mean) <= 1e-9 * mean ? rounded : mean;
}

// Finds the gain and period at which a proportional loop around the model just oscillates. Without
// a delay the ultimate-point functions for order 2 or 3 do the work; with one, the gain margin of
// the delayed model does. Either way a nonzero st ends up as fallback.
UltimatePoint ultimate_of(const std::vector<double>& th, const SamplePeriod& T0, int delay) {
    UltimatePoint u;
    u.delay = delay;
    double Ku = NAN, Tu = NAN;
    // Tu is proportional to T0 (the period of the crossing in samples times T0): with T0 = 1 it is in samples.
    const double t0 = T0.value.value_or(1.0);
    int st = 0;
    if (delay == 0) {
        // Any length other than 4 is read as order 3, so th must hold exactly 4 or 6 values.
        st = th.size() == 4 ? ultimate_point2({th[0], th[1], th[2], th[3]}, t0, &Ku, &Tu)
                            : ultimate_point3({th[0], th[1], th[2], th[3], th[4], th[5]}, t0, &Ku, &Tu);
    } else {
        // The delay lowers the frequency where the phase reaches -180°: the ultimate point of z^-d B/A is
        // the smallest gain that puts a proportional loop on the unit circle.
        const ProcessPolynomials m = model_polynomials(th, delay);
        // The law polynomials are all 1, a proportional law of gain 1. The factor by which that
        // loop's gain may grow before it reaches the stability limit is therefore Ku itself, and
        // 2π over the crossing frequency is Tu.
        const Margins p = loop_margins(m.A, m.B, LawPolynomials{{1.0}, {1.0}, {1.0}}, t0);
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
    // Dividing by t0 gives samples whether or not the period is known: Tu = 1.2 s at T0 = 0.1 s is
    // 12 samples. The value in seconds is set only when there is a real period, as t0 = 1 would
    // otherwise pass for one second.
    u.Tu_samples = Tu / t0;
    if (T0.value) u.Tu = Tu;
    return u;
}

// Runs one synthesis block once on the identified model. The catalogue entry gives the parameters
// and, through them, the port names; each input is then filled by name from theta, T0 or the
// tuning values. All requests that do not fit are refused before the block is created.
Design design_from_model(const DesignRequest& o, const std::vector<double>& theta, int order, const SamplePeriod& T0) {
    Design out;
    out.block = o.block;
    const std::string opt = "--design " + out.block;
    const BlockDescriptor* d = find_block(out.block);
    if (!d) throw IdentifyError("--design: no block named '" + out.block + "' (see selftune blocks)");
    if (d->family == Family::Laws || d->stateful())
        throw IdentifyError(opt + ": a control law, not a synthesis block; it designs nothing from a model");

    const std::map<std::string, double>& tuning = o.tuning;
    std::vector<ParamValue> params = o.params;
    // nD of the blocks with a given D, when not given: the number of coefficients d1, d2, ... in the tuning
    // (as a scenario derives it).
    if (params.empty() && d->num_params == 1 && d->params && std::string(d->params[0].name) == "nD") {
        // Counting stops at the first gap, so d1, d2 and d4 give nD = 2. The derived value is
        // recorded in out.derived, so the caller can show what was assumed.
        int nd = 0;
        while (tuning.count("d" + std::to_string(nd + 1))) ++nd;
        params.push_back({static_cast<double>(nd)});
        out.derived.push_back("nD=" + std::to_string(nd));
    }
    if (params.size() < static_cast<std::size_t>(d->num_params)) {
        std::string names;
        // Parameters are given in order, so the number given is also the index of the first one
        // missing: with 1 of 3 given, the names at 1 and 2 are listed.
        for (int i = static_cast<int>(params.size()); i < d->num_params; ++i)
            names += std::string(names.empty() ? "" : ", ") + (d->params ? d->params[i].name : "?");
        throw IdentifyError(opt + ": needs " + std::to_string(d->num_params) + " dialog parameter" +
                         (d->num_params == 1 ? "" : "s") + " (-p VALUE each, in order), missing " + names);
    }

    // The port names depend on the parameters, so params must be complete by this point, a derived
    // nD included.
    const std::vector<double> first = first_elements(*d, params);
    out.input_names = input_names(*d, first);
    out.output_names = output_names(*d, first);
    // The order follows from the highest coefficient among the inputs: a3 has index 4, and 4 / 2 +
    // 1 = 3. A block that reads no coefficient counts as order 2. Requiring equality with the
    // identified order also keeps the later lookups in theta within its length.
    int block_order = 2;
    for (const std::string& n : out.input_names)
        if (model_index(n) >= 0) block_order = std::max(block_order, model_index(n) / 2 + 1);
    if (block_order != order)
        throw IdentifyError(opt + ": reads a model of order " + std::to_string(block_order) + ", identified is order " +
                         std::to_string(order) + " (give --order " + std::to_string(block_order) + ")");

    std::vector<std::string> missing;
    std::vector<std::string> used;
    // The order of the cases decides where a value comes from: the model first, then T0, then
    // padding, and tuning last. A value is pushed even when it is missing, so that out.inputs
    // stays parallel to input_names, and the missing names are collected so that one message can
    // list them all.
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
    // Comes before the report of missing inputs, so a misspelt tuning name is reported as such and
    // not as the input it failed to supply. A name taken from the model, such as a1, is never
    // entered in used, so trying to tune it is refused here too.
    for (const auto& [name, v] : tuning) {
        (void)v;
        if (std::find(used.begin(), used.end(), name) == used.end())
            throw IdentifyError("--tune " + name + ": " + out.block + " has no tuning input named " + name +
                             " (its inputs: " + join(out.input_names) + ")");
    }
    if (!missing.empty())
        throw IdentifyError(opt + ": missing input" + (missing.size() == 1 ? " " : "s ") + join(missing, ", ") +
                         "; give each tuning input with --tune NAME=VALUE (its inputs: " + join(out.input_names) + ")");

    // The calls follow the block's life cycle: ports are negotiated and the block started and
    // initialized before the inputs are written, and outputs() comes last because it computes from
    // them.
    Block b(out.block, params, o.path);
    b.negotiate();
    b.start();
    b.initialize();
    // std::copy does no bounds check, so the width the block declares must equal the number of
    // inputs gathered from the catalogue.
    if (b.input().size() != out.inputs.size())
        throw HostError(out.block + ": declares " + std::to_string(b.input().size()) + " inputs, the catalogue names " +
                        std::to_string(out.inputs.size()));
    std::copy(out.inputs.begin(), out.inputs.end(), b.input().begin());
    b.outputs();
    // The values are copied out because b, and the port with it, ends with this function.
    out.outputs.assign(b.output().begin(), b.output().end());
    if (const BlockDescriptor* law = law_meant_for(*d)) out.law = law->name;
    return out;
}

// Writes one row per sample: the time or index, the parameters in the order of names, then
// trace(P). names must hold fit.params entries for the header to match the rows, and time, when
// given, one value per row. Returns the path written, which differs from target when target is a
// folder.
std::string write_estimate(const std::string& target, const RecursiveFit& fit, const std::vector<std::string>& names,
                           const std::vector<double>* time, const SamplePeriod& T0) {
    fs::path path(target);
    std::error_code ec;
    fs::path folder = path.parent_path();
    std::string name = path.filename().string();
    // "runs/", ".." or an existing folder receives estimate.csv inside it, while "runs/a.csv" is
    // split into folder and name. The error_code form of is_directory keeps a failed lookup from
    // throwing.
    if (fs::is_directory(path, ec) || target.ends_with('/') || name.empty() || name == "." || name == "..") {
        folder = path;
        name = "estimate.csv";
        path /= name;
    }
    Publisher files(folder.empty() ? fs::path(".") : folder);
    OutputFile& f = files.create(name, size_t{1} << 20);
    // Has to agree with the choice in the row loop: a time column first, then k·T0, and the bare
    // index only when neither is known.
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
        // Hands the text over in pieces of about 1 MiB, so memory does not grow with the number of
        // samples. The test runs after a full row, so a piece always ends at a line break.
        if (text.size() > (1u << 20)) {
            files.write(f, text);
            files.check(f);
            text.clear();
        }
    }
    files.write(f, text);
    // The rest of the text must be written before finish, and publish comes last, once the file is
    // complete.
    files.finish(f);
    files.publish();
    return path.string();
}

namespace {

// The u, y (and time) columns of a data file as the request selects them.
struct Columns {
    // columns[0] is u, columns[1] is y and, only when has_time is set, columns[2] is the time. The
    // order comes from the selectors in read_columns and is relied on wherever columns are
    // indexed.
    CsvColumns data;
    bool has_time = false;
};

// Serves both the identification data and the validation file, with the same selections. A time
// column found by default is looked for in each file separately, so one may have it and the other
// not.
Columns read_columns(const std::string& file, const IdentifyRequest& o) {
    // Which time column: the one named, else one called "time" when the header has it.
    std::optional<std::string> time_col = o.time;
    if (!time_col) {
        // An empty selector list is passed here because only the header is needed to look for
        // "time"; the chosen columns are read in a second call.
        const CsvColumns head = read_csv_columns(file, {});
        if (std::find(head.header.begin(), head.header.end(), "time") != head.header.end()) time_col = "time";
    }
    // The position in this list fixes the position in data.columns, so the time must stay last: it
    // is the only optional one.
    std::vector<ColumnSelector> sel = {parse_column_selector(o.u), parse_column_selector(o.y)};
    if (time_col) sel.push_back(parse_column_selector(*time_col));
    Columns c{read_csv_columns(file, sel), time_col.has_value()};
    return c;
}

// Where the samples lie along the plot's axis: the time column, else k·T0, else the sample index.
std::vector<double> sample_axis(const Columns& c, const SamplePeriod& T0) {
    if (c.has_time) return c.data.columns[2];
    std::vector<double> x(c.data.rows());
    // Without a sample period the factor is 1 and the axis is the sample index itself.
    for (std::size_t k = 0; k < x.size(); ++k) x[k] = static_cast<double>(k) * T0.value.value_or(1.0);
    return x;
}

// The comparison is case-sensitive, so "fit.SVG" is refused. The format is returned without its
// dot: "fit.svg" gives "svg".
std::string plot_format_of(const std::string& path) {
    const std::string ext = fs::path(path).extension().string();
    if (ext == ".svg" || ext == ".png" || ext == ".pdf") return ext.substr(1);
    throw IdentifyError("--plot " + path + ": the file name must end in .svg, .png or .pdf (the plot's format)");
}

// The target of --scenario or --plot: the folder it goes to and its name in it.
std::pair<fs::path, std::string> file_target(const std::string& target, const char* option) {
    // Unlike write_estimate, a folder is refused here, since there is no default name to put in
    // it. "a.svg" alone yields the folder "." and the name "a.svg".
    const fs::path path(target);
    std::error_code ec;
    const std::string name = path.filename().string();
    if (fs::is_directory(path, ec) || name.empty() || name == "." || name == "..")
        throw IdentifyError(std::string(option) + " " + target + ": a folder; give a file name");
    const fs::path folder = path.parent_path();
    return {folder.empty() ? fs::path(".") : folder, name};
}

// Builds the panels from results already computed: y with the model output, the residuals, u, and
// two more when there was a validation. Every series shares the x of its own data set, so its
// values must have one entry per sample.
SeriesPlot identify_plot(const IdentifyRequest& o, const IdentifyResult& r) {
    SeriesPlot p;
    p.title = "identify " + fs::path(o.data).filename().string() + ": order " + std::to_string(o.model.order) +
              ", delay " + std::to_string(o.model.delay);
    p.xlabel = r.has_time || r.T0.value ? "time [s]" : "sample";
    auto error = [](const std::vector<double>& y, const std::vector<double>& yh) {
        std::vector<double> e(y.size());
        // For the first first_sample() samples the simulated output is the measured y, so this
        // error starts with exact zeros.
        for (std::size_t k = 0; k < y.size(); ++k) e[k] = y[k] - yh[k];
        return e;
    };
    auto fit_note = [](const ModelFit& q) {
        char b[120];
        std::snprintf(b, sizeof b, "fit %.4g %%, residual std %.4g", q.fit_percent, q.residual_std);
        return std::string(b);
    };
    p.panels.push_back({"y", {{"measured y", 5, false, r.x, r.y}, {"model", 2, false, r.x, r.quality.simulated}},
                        fit_note(r.quality) + "; model: its simulated output from u"});
    // The two errors answer different questions: the first builds up because the simulation is
    // never corrected by y, the second starts from measured values at each sample and is NaN
    // before first_sample().
    p.panels.push_back({"residuals",
                        {{"y - model", 1, false, r.x, error(r.y, r.quality.simulated)},
                         {"one-step", 5, false, r.x, r.quality.residuals}},
                        "y - model, and the one-step prediction error the fit minimises"});
    p.panels.push_back({"u", {{"u", 3, false, r.x, r.u}}, ""});
    // r.validation is set only when the request names a validation file, which is why o.validate
    // can be dereferenced inside.
    if (r.validation) {
        const Validation& v = *r.validation;
        p.panels.push_back({"validation y",
                            {{"measured y", 5, false, v.x, v.y}, {"model", 2, false, v.x, v.quality.simulated}},
                            fit_note(v.quality) + " on " + fs::path(*o.validate).filename().string()});
        p.panels.push_back({"validation residuals",
                            {{"y - model", 1, false, v.x, error(v.y, v.quality.simulated)}},
                            ""});
    }
    return p;
}

} // namespace

// Reads the columns, settles the sample period, fits, and then derives the ultimate point, the
// design and the validation from that one theta. Output files are written last, so an error in any
// of those steps leaves none behind. u, y and time refer into cols, which must live and stay
// unchanged until the end.
IdentifyResult identify_data(const IdentifyRequest& o) {
    const Columns cols = read_columns(o.data, o);
    const CsvColumns& data = cols.data;
    const std::vector<double>& u = data.columns[0];
    const std::vector<double>& y = data.columns[1];
    const std::vector<double>* time = cols.has_time ? &data.columns[2] : nullptr;
    // Called only for its check; the result is dropped. A wrong suffix is thus refused before the
    // fit is run.
    if (o.plot) plot_format_of(*o.plot);

    IdentifyResult r;
    r.samples = data.rows();
    r.columns = data.names;
    r.has_time = time != nullptr;
    // An explicit period takes precedence over the time column, whose spacing is then not
    // examined, so unevenly spaced times are accepted. With neither source T0.value stays empty
    // and later steps work in samples.
    if (o.T0) {
        r.T0.value = *o.T0;
        r.T0.source = "--T0";
    } else if (time) {
        r.T0.value = spacing_of(*time, data.lines, data.names[2]);
        r.T0.source = "the spacing of column " + data.names[2];
        // The period the times give is checked as --T0 is: the blocks design for periods in their range only.
        if (!(*r.T0.value >= limits::T0_min && *r.T0.value <= limits::T0_max))
            throw IdentifyError("identify: time column " + data.names[2] + ": a sample period of " +
                                brief(*r.T0.value) + " s is outside the blocks' range, " + brief(limits::T0_min) +
                                " to " + brief(limits::T0_max) + " s (or give --T0)");
    }

    std::optional<RecursiveFit> rec;
    if (o.recursive) {
        rec = fit_recursive(u, y, o.model, o.estimator);
        // The last row is the estimate after all the data and becomes the model. A recursive fit
        // carries no quality figures, so evaluate_model supplies them for this final theta over
        // the whole record.
        r.theta.assign(rec->row(rec->rows() - 1), rec->row(rec->rows() - 1) + rec->params);
        r.quality = evaluate_model(u, y, o.model, r.theta);
        // Counts the samples the quality covers, not the updates made. The subtraction cannot
        // wrap, as evaluate_model has already refused data that short.
        r.regression_rows = y.size() - static_cast<std::size_t>(o.model.first_sample());
        r.final_trace_P = rec->trace_P.back();
    } else {
        BatchFit fit = fit_batch(u, y, o.model);
        r.theta = fit.theta;
        r.regression_rows = fit.regression_rows;
        r.quality.residual_std = fit.residual_std;
        r.quality.fit_percent = fit.fit_percent;
        r.quality.simulated = std::move(fit.simulated);
        r.quality.residuals = std::move(fit.residuals);
    }
    r.names = model_names(o.model.order);
    r.ultimate = ultimate_of(r.theta, r.T0, o.model.delay);
    if (o.design) r.design = design_from_model(*o.design, r.theta, o.model.order, r.T0);
    // Copies, not moves: u and y are references into cols, and the sample axis is still to be
    // taken from it.
    r.u = u;
    r.y = y;
    r.x = sample_axis(cols, r.T0);

    if (o.validate) {
        const Columns vc = read_columns(*o.validate, o);
        // Data sampled at another period is another model's data.
        if (vc.has_time && r.T0.value) {
            // Compared with a relative tolerance of 1e-6, so a model period of 0.1 s accepts a
            // spacing within 1e-7 s of it. When the file has no time column or the model no
            // period, the test is skipped.
            const double dt = spacing_of(vc.data.columns[2], vc.data.lines, vc.data.names[2]);
            if (!(std::fabs(dt - *r.T0.value) <= 1e-6 * *r.T0.value))
                throw IdentifyError("--validate " + *o.validate + ": sampled every " + brief(dt) +
                                    " s, the model every " + brief(*r.T0.value) + " s");
        }
        Validation v;
        v.samples = vc.data.rows();
        try {
            // Theta stays as identified from the first file; nothing is refitted, so the figures
            // show how the model does on data it was not fitted to.
            v.quality = evaluate_model(vc.data.columns[0], vc.data.columns[1], o.model, r.theta);
        } catch (const IdentifyError& e) {
            std::string m = e.what();
            // "identify: " is 10 characters long. It is cut off so that the message carries a
            // single prefix, the option and file at fault.
            if (m.rfind("identify: ", 0) == 0) m = m.substr(10);
            throw IdentifyError("--validate " + *o.validate + ": " + m);
        }
        v.u = vc.data.columns[0];
        v.y = vc.data.columns[1];
        v.x = sample_axis(vc, r.T0);
        r.validation = std::move(v);
    }

    // Everything is computed before the first file is written.
    std::string scenario_text;
    std::pair<fs::path, std::string> scenario_at;
    if (o.scenario) {
        scenario_at = file_target(*o.scenario, "--scenario");
        // The scenario is named after its file without folder and extension: "runs/tank.toml"
        // gives "tank".
        scenario_text = identified_scenario(o, r, fs::path(scenario_at.second).stem().string());
    }
    if (o.scenario) {
        // Each output has a Publisher of its own, so the scenario is published before work on the
        // plot file begins.
        Publisher files(scenario_at.first);
        OutputFile& f = files.create(scenario_at.second);
        files.write(f, scenario_text);
        files.finish(f);
        files.publish();
        r.scenario_file = *o.scenario;
    }
    if (o.plot) {
        const auto [folder, name] = file_target(*o.plot, "--plot");
        const std::string format = plot_format_of(*o.plot);
        const SeriesPlot plot = identify_plot(o, r);
        Publisher files(folder);
        OutputFile& f = files.create(name);
        write_series_plot(f.stream(), format, plot);
        // Pushes the buffered bytes into the temporary file before it is finished and checked.
        if (f.stream()) std::fflush(f.stream());
        files.finish(f);
        // The check runs on the temporary file ahead of publish, so a plot that fails it does not
        // appear under its final name.
        verify_plot_file(files.temp_path(f), format, files.path_of(name));
        files.publish();
        r.plot_file = *o.plot;
    }
    // rec holds a value only after a recursive fit, so a request that sets out must set recursive
    // as well. time still points into cols here.
    if (o.out) r.estimate_file = write_estimate(*o.out, *rec, r.names, time, r.T0);
    return r;
}

} // namespace selftune::sim
