// `selftune identify`: data in, model, fit, ultimate point and a block's design out.
#include "identify_command.hpp"

#include <charconv>
#include <complex>
#include <cmath>
#include <cstdio>

#include <sys/stat.h>

#include "exit_status.hpp"
#include "json_text.hpp"
#include "numbers.hpp"
#include "selftune/limits.hpp"
#include "selftune/studies.hpp"

namespace selftune::app {

namespace {

// Both names lead to one file: a validation on it only repeats the fit's own figures.
bool same_file(const std::string& a, const std::string& b) {
    // Device and inode are compared, not the names, so a relative path, a symbolic link or a hard
    // link to the same data is recognised. If either stat fails the answer is false.
    struct stat sa {}, sb {};
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

// Model, ultimate point and coefficients as eval prints numbers (%.17g: every double read back exactly);
// settings and times the shortest way that reads back the same.
std::string show(double v) { return cli::format_number(v); }
// Without a format or precision, to_chars writes the fewest digits that read back as the same
// double: 0.1 gives 0.1. It adds no terminating null, so the string's end comes from r.ptr; 32
// characters hold the shortest form of any double.
std::string brief(double v) {
    char b[32];
    const auto r = std::to_chars(b, b + sizeof b, v);
    return std::string(b, r.ptr);
}

// Six significant digits, as the fit figures print.
std::string six(double v) {
    char b[40];
    std::snprintf(b, sizeof b, "%.6g", v);
    return b;
}

// Poles or zeros; a complex pair once, as re ± im j.
std::string roots_text(const std::vector<std::complex<double>>& roots) {
    if (roots.empty()) return "none";
    std::string t;
    for (const std::complex<double>& z : roots) {
        // The half of a pair with a negative imaginary part is dropped, because its partner prints
        // both: 0.5+0.2j and 0.5-0.2j give the single entry 0.5 ± 0.2j. This counts on complex
        // roots coming in conjugate pairs; a lone one below the axis would not be shown.
        if (z.imag() < 0.0) continue;
        t += t.empty() ? "" : ", ";
        t += z.imag() > 0.0 ? six(z.real()) + " ± " + six(z.imag()) + "j" : six(z.real());
    }
    return t;
}

// Each root becomes a [re, im] array. Unlike roots_text, both halves of a complex pair stay, real
// roots carry a zero imaginary part, and no roots give an empty array.
JsonObject roots_json(const std::vector<std::complex<double>>& roots) {
    std::vector<JsonObject> out;
    for (const std::complex<double>& z : roots) out.push_back(JsonObject(std::vector<double>{z.real(), z.imag()}));
    return JsonObject(out);
}

// The design the options ask for: the block, its dialog parameters (-p) and tuning inputs (--tune).
void design_request(const IdentifyOptions& o, selftune::IdentifyOptions& r) {
    // The caller must have checked that o.design is set; it is dereferenced here without a test.
    r.design = *o.design;
    for (const std::string& t : o.tune) {
        // The text is split at the first equals sign: xi=0.7 gives the name xi and the value 0.7.
        // Without a sign the name is empty and the value absent, so the one test below rejects a
        // missing sign, a missing name and a bad number alike.
        const std::size_t eq = t.find('=');
        const std::string name = eq == std::string::npos ? "" : t.substr(0, eq);
        const auto v = eq == std::string::npos ? std::nullopt : cli::parse_number(t.substr(eq + 1));
        if (name.empty() || !v || !std::isfinite(*v))
            throw UsageError("--tune " + t + ": expected NAME=VALUE with a finite number, e.g. --tune xi=0.7");
        // emplace leaves an existing entry alone and returns false, so a repeated name is an error
        // and not a silent choice between two values.
        if (!r.tuning.emplace(name, *v).second) throw UsageError("--tune " + name + ": given twice");
    }
    // Order matters: the values are handed over in the order of the -p options, with no names to
    // match them by.
    for (std::size_t i = 0; i < o.params.size(); ++i) {
        auto v = cli::parse_param(o.params[i]);
        if (!v)
            throw UsageError("--design " + *r.design + ": parameter " + std::to_string(i + 1) + ": '" + o.params[i] +
                             "' is neither a number nor []");
        r.params.push_back(*v);
    }
}

// The library's messages start with "identify: ", as the command's context does.
std::string without_prefix(const std::string& m) {
    // rfind with position 0 looks only at the start of the text, and 10 is the length of the
    // prefix. A message without it is returned unchanged.
    return m.rfind("identify: ", 0) == 0 ? m.substr(10) : m;
}

int identify(const IdentifyOptions& o) {
    // These checks come before the library is called, so a command line that fails one reads no
    // data and writes no file. Each throws UsageError, which run_command turns into status 2.
    if (o.order != 2 && o.order != 3) throw UsageError("--order: must be 2 or 3, got " + std::to_string(o.order));
    if (o.delay < 0 || o.delay > 100) throw UsageError("--delay: must be from 0 to 100 samples, got " + std::to_string(o.delay));
    // The blocks' sample period has a range; a design for a period outside it is no design.
    if (o.T0 && !(*o.T0 >= sample_period_min && *o.T0 <= sample_period_max))
        throw UsageError("--T0: must be from " + brief(sample_period_min) + " to " + brief(sample_period_max) +
                         " seconds, got " + brief(*o.T0));
    // Options that only mean something together with another one are refused without it, so that
    // none is silently ignored. Later code leans on this: design is read for the scenario line
    // because --scenario without --design stops here.
    if (o.out && !o.recursive) throw UsageError("--out: writes the estimate over time, which only --recursive makes");
    if (!o.recursive && (o.forgetting || o.directional || o.p0 || o.trace_max))
        throw UsageError("--forgetting, --directional, --p0 and --trace-max set the recursive estimator; add --recursive");
    if (!o.tune.empty() && !o.design) throw UsageError("--tune: sets a tuning input of the --design block; name the block");
    if (!o.params.empty() && !o.design) throw UsageError("-p: sets a dialog parameter of the --design block; name the block");
    if (o.scenario && !o.design)
        throw UsageError("--scenario: the scenario's controller is the --design block; name it (with its --tune values)");

    // The qualifier is needed: inside this namespace the plain name IdentifyOptions is the command
    // line's struct, and this one is the library's.
    selftune::IdentifyOptions req;
    req.data = o.data;
    req.u = o.u;
    req.y = o.y;
    req.time = o.time;
    req.order = o.order;
    req.delay = o.delay;
    req.T0 = o.T0;
    req.recursive = o.recursive;
    // The recursive estimator's options are the scenario's estimator keys, with their defaults and ranges.
    if (o.forgetting) req.estimator.push_back({"estimator.forgetting", *o.forgetting, "--forgetting"});
    // The flag can only switch directional forgetting on; when it is absent nothing is pushed, so
    // no explicit false is sent.
    if (o.directional) req.estimator.push_back({"estimator.directional", true, "--directional"});
    if (o.p0) req.estimator.push_back({"estimator.p0", *o.p0, "--p0"});
    if (o.trace_max) req.estimator.push_back({"estimator.trace_max", *o.trace_max, "--trace-max"});
    req.out = o.out;
    req.path.dirs = o.block_path;
    // May still throw UsageError for a bad --tune or -p, which is why it has to come before the
    // call to the library.
    if (o.design) design_request(o, req);
    req.validate = o.validate;
    req.scenario = o.scenario;
    req.plot = o.plot;
    // The whole computation happens in this call; everything after it only formats r. The
    // qualifier selects the library's function over the one being defined here.
    const selftune::IdentifyResult r = selftune::identify(req);
    // Carries its own leading space, as it is appended straight after each number in the text
    // report.
    const std::string tc_unit = r.time_constants_in_seconds ? " s" : " samples";
    const std::vector<std::string>& names = r.names;
    const std::vector<double>& theta = r.theta;
    const std::optional<selftune::IdentifyDesign>& design = r.design;
    const std::optional<std::string>& estimate_file = r.estimate_file;
    const bool rec = o.recursive;

    // The JSON report replaces the text one: this branch prints a single object and returns.
    // Values that may not exist are mostly written as null under a fixed key, while validation,
    // recursive and design are left out entirely when they do not apply.
    if (o.json) {
        JsonObject j;
        JsonObject dj;
        dj["file"] = o.data;
        dj["samples"] = r.samples;
        dj["u"] = r.columns[0];
        dj["y"] = r.columns[1];
        // The third column name is read only when there is a time column; the first two, u and y,
        // are read unconditionally.
        dj["time"] = r.has_time ? JsonObject(r.columns[2]) : JsonObject(nullptr);
        j["data"] = dj;
        JsonObject mj;
        mj["order"] = o.order;
        mj["delay"] = o.delay;
        mj["method"] = o.recursive ? "recursive" : "batch";
        mj["names"] = names;
        mj["theta"] = theta;
        j["model"] = mj;
        JsonObject fj;
        fj["regression_rows"] = r.regression_rows;
        fj["residual_std"] = r.residual_std;
        fj["fit_percent"] = r.fit_percent;
        j["fit"] = fj;
        JsonObject pj;
        pj["poles"] = roots_json(r.poles);
        pj["zeros"] = roots_json(r.zeros);
        // The gain B(1)/A(1) is not finite when, for instance, A(1) is 0 and B(1) is not, which a
        // pole at 1 brings about. JSON cannot hold such a number, so null stands for it.
        pj["static_gain"] = std::isfinite(r.static_gain) ? JsonObject(r.static_gain) : JsonObject(nullptr);
        pj["time_constants"] = r.time_constants;
        pj["time_constant_unit"] = r.time_constants_in_seconds ? "s" : "samples";
        pj["unstable_poles"] = r.unstable_poles;
        j["properties"] = pj;
        if (r.validation) {
            JsonObject vj;
            // The name comes from the options and the figures from the result, so this relies on
            // r.validation being filled only when --validate was given.
            vj["file"] = *o.validate;
            vj["samples"] = r.validation->samples;
            vj["residual_std"] = r.validation->residual_std;
            vj["fit_percent"] = r.validation->fit_percent;
            j["validation"] = vj;
        }
        j["scenario"] = r.scenario_file ? JsonObject(*r.scenario_file) : JsonObject(nullptr);
        j["plot"] = r.plot_file ? JsonObject(*r.plot_file) : JsonObject(nullptr);
        JsonObject tj;
        tj["value"] = r.T0 ? JsonObject(*r.T0) : JsonObject(nullptr);
        tj["source"] = r.T0 ? JsonObject(r.T0_source) : JsonObject(nullptr);
        j["T0"] = tj;
        JsonObject uj;
        uj["Ku"] = r.Ku;
        // Tu in seconds needs a sample period, so it can be null; Tu_samples is written in every
        // case and is the one to read when T0 is unknown.
        uj["Tu"] = r.Tu ? JsonObject(*r.Tu) : JsonObject(nullptr);
        uj["Tu_samples"] = r.Tu_samples;
        uj["fallback"] = r.ultimate_fallback;
        uj["delay"] = o.delay;
        j["ultimate"] = uj;
        if (rec) {
            JsonObject rj;
            rj["forgetting"] = r.forgetting;
            rj["directional"] = r.directional;
            rj["p0"] = r.p0;
            rj["trace_max"] = r.trace_max;
            // Dereferenced without a test: a recursive run is expected to deliver the final trace.
            rj["final_trace_P"] = *r.final_trace_P;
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

    std::printf("data      %s: %zu samples, u = column %s, y = column %s\n", o.data.c_str(), r.samples,
                r.columns[0].c_str(), r.columns[1].c_str());
    if (rec)
        std::printf("model     order %d, delay %d, recursive least squares (forgetting %s%s), final estimate\n", o.order,
                    o.delay, brief(r.forgetting).c_str(), r.directional ? ", directional" : "");
    else
        std::printf("model     order %d, delay %d, batch least squares over %zu regression rows\n", o.order, o.delay,
                    r.regression_rows);
    // names and theta run in parallel, so names must have at least as many entries as theta.
    for (std::size_t i = 0; i < theta.size(); ++i) std::printf("  %s = %s\n", names[i].c_str(), show(theta[i]).c_str());
    std::printf("fit       residual std %.6g, fit %.6g %% (the model's simulated output against y)\n",
                r.residual_std, r.fit_percent);
    std::printf("poles     %s\n", roots_text(r.poles).c_str());
    std::printf("zeros     %s\n", roots_text(r.zeros).c_str());
    // A gain that is not finite is printed as such here (inf or nan), where the JSON report has
    // null.
    std::printf("gain      %s (static, B(1)/A(1))\n", six(r.static_gain).c_str());
    std::string tcs;
    // The separator goes in front of every entry but the first, and each one carries the unit: 2.5
    // and 0.8 give 2.5 s, 0.8 s when the constants are in seconds.
    for (double tc : r.time_constants) tcs += (tcs.empty() ? "" : ", ") + six(tc) + tc_unit;
    if (tcs.empty()) tcs = "none";
    // Poles on or outside the unit circle have no time constant in this list, so their number is
    // added: 1 gives ", 1 pole on or outside the unit circle", 2 gives "2 poles". The temporary
    // string behind c_str() lives until the printf call is complete.
    std::printf("time      constants %s (-T0/ln|p| of each stable pole, slowest first)%s\n", tcs.c_str(),
                r.unstable_poles ? (", " + std::to_string(r.unstable_poles) + " pole" + (r.unstable_poles == 1 ? "" : "s") +
                                    " on or outside the unit circle").c_str()
                                 : "");
    // The second file may be the first under another name; same_file then makes the line say that
    // the figures are no validation. The figures themselves are printed either way.
    if (r.validation)
        std::printf("validate  %s: %zu samples, residual std %.6g, fit %.6g %% (%s)\n", o.validate->c_str(),
                    r.validation->samples, r.validation->residual_std, r.validation->fit_percent,
                    same_file(o.data, *o.validate) ? "the data of the fit itself, so not a validation"
                                                   : "data not used for the fit");
    if (r.T0) std::printf("T0        %s s (from %s)\n", brief(*r.T0).c_str(), r.T0_source.c_str());
    else std::printf("T0        unknown (no --T0 and no time column): periods in samples\n");
    // Built once for the two ultimate lines below; empty for a delay of 0, so that nothing is
    // appended.
    const std::string of_delay =
        o.delay ? " (of the model with its delay of " + std::to_string(o.delay) + " samples)" : "";
    // A present Tu means the period is known in seconds. Otherwise the same line is given in
    // samples, where the fallback Tu = 2 T0 is 2 samples.
    if (r.Tu)
        std::printf("ultimate  Ku = %s, Tu = %s s%s%s\n", show(r.Ku).c_str(), show(*r.Tu).c_str(),
                    r.ultimate_fallback ? " (no crossing found: the fallback Ku = 1, Tu = 2 T0)" : "", of_delay.c_str());
    else
        std::printf("ultimate  Ku = %s, Tu = %s samples%s%s\n", show(r.Ku).c_str(), show(r.Tu_samples).c_str(),
                    r.ultimate_fallback ? " (no crossing found: the fallback Ku = 1, Tu = 2 T0)" : "", of_delay.c_str());
    if (design) {
        std::printf("design    %s%s:", design->block.c_str(),
                    design->law.empty() ? "" : (" (for " + design->law + ")").c_str());
        // output_names must be at least as long as outputs, since one index reads both.
        for (std::size_t i = 0; i < design->outputs.size(); ++i)
            std::printf(" %s = %s", design->output_names[i].c_str(), show(design->outputs[i]).c_str());
        std::printf("\n");
    }
    // design is dereferenced without a test; the check that refuses --scenario without --design is
    // what allows it.
    if (r.scenario_file)
        std::printf("scenario  %s: the identified process in a loop with %s (selftune simulate %s)\n",
                    r.scenario_file->c_str(), design->block.c_str(), r.scenario_file->c_str());
    if (r.plot_file) std::printf("plot      %s\n", r.plot_file->c_str());
    if (estimate_file) std::printf("estimate  over time in %s\n", estimate_file->c_str());
    return int{kOk};
}

} // namespace

// CLI11 binds the options to the fields of o by reference, so o must outlive the parse. Fields
// left out on the command line keep the struct's defaults, and the std::optional ones stay empty,
// which is how identify tells an option not given from one given its default value.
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
    // Each -p takes one value, and so does each --tune below. Otherwise the list would go on
    // taking words, and in -p 1 data.csv the data file would be read as a parameter.
    sub->add_option("-p,--param", o.params, "--design: next dialog parameter of the block, as for eval")->allow_extra_args(false);
    sub->add_option("--tune", o.tune, "--design: a tuning input of the block, NAME=VALUE (repeatable)")->allow_extra_args(false);
    sub->add_option("--block-path", o.block_path,
                    "Folder to load plug-ins from (repeatable); default $SELFTUNE_BLOCK_PATH, else next to selftune")
        ->allow_extra_args(false);
    sub->add_option("--validate", o.validate,
                    "A second CSV file with the same columns: the model's fit on data not used for fitting it");
    sub->add_option("--scenario", o.scenario,
                    "Write a scenario file (TOML) running the identified process with the --design block; "
                    "selftune simulate runs it");
    sub->add_option("--plot", o.plot,
                    "Draw measured y against the model's simulated output, the residuals and u (FILE.svg, .png or .pdf)");
    sub->add_flag("--json", o.json, "Print the results as one JSON object");
    sub->footer("See docs/identify.md.");
    return sub;
}

int run_identify_command(const IdentifyOptions& opts) {
    return run_command("identify: ", [&] {
        try {
            return identify(opts);
        } catch (const DataError& e) {
            // run_command puts "identify: " in front of the message, so a prefix already there
            // would appear twice. The error is thrown again as a DataError with its site kept, so
            // the exit status stays 2; errors of other types pass through untouched.
            throw DataError(without_prefix(e.what()), e.site());
        }
    });
}

} // namespace selftune::app
