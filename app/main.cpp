// The selftune command line: list the blocks, inspect one, evaluate one step, run a sequence, simulate a loop,
// compare synthesis blocks on one loop, sweep a scenario over values, identify a model from data, export and
// check co-simulation FMUs.
#include <CLI/CLI.hpp>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "control_commands.hpp"
#include "exit_status.hpp"
#include "fmu_command.hpp"
#include "identify_command.hpp"
#include "json_text.hpp"
#include "numbers.hpp"
#include "selftune/block.hpp"
#include "selftune/catalogue.hpp"
#include "selftune/interrupts.hpp"
#include "selftune/version.hpp"
#include "simulate_command.hpp"
#include "selftune/watched_run.hpp"
#include "study_commands.hpp"

using namespace selftune;
using namespace selftune::app;

namespace {

struct Common {
    std::vector<std::string> param_texts;
    std::vector<std::string> block_path;
    std::string block;
};

std::vector<ParamValue> parse_params(const Common& c) {
    std::vector<ParamValue> out;
    for (size_t i = 0; i < c.param_texts.size(); ++i) {
        auto v = cli::parse_param(c.param_texts[i]);
        if (!v)
            throw UsageError(c.block + ": parameter " + std::to_string(i + 1) + ": '" + c.param_texts[i] +
                             "' is neither a number nor []");
        out.push_back(*v);
    }
    return out;
}

Block open_block(const Common& c, const std::vector<ParamValue>& params) {
    SearchPath path;
    path.dirs = c.block_path;
    Block b(c.block, params, path);
    b.negotiate();
    b.start();
    return b;
}

// The law a synthesis block is meant for, with the degrees taken from its layout: law_ahead(nR=1,nQ=1,nP=1).
std::string law_text(const catalogue::Entry& e) {
    if (!e.law) return "-";
    std::string s = e.law->law;
    for (const auto& [name, degree] : e.law->degrees)
        s += (s.size() == e.law->law.size() ? "(" : ",") + name + "=" + std::to_string(degree);
    return s.size() == e.law->law.size() ? s : s + ")";
}

// The "in=" column: the width, or the rule that gives it from the parameters.
std::string input_width_text(const catalogue::Entry& e) {
    return e.input_width ? std::to_string(*e.input_width) : e.input_width_rule;
}

// The dialog parameters by name, "-" for none.
std::string parameter_list(const catalogue::Entry& e) {
    if (e.parameters.empty()) return "-";
    std::string s;
    for (const catalogue::Parameter& p : e.parameters) s += (s.empty() ? "" : ",") + p.name;
    return s;
}

// One catalogue entry as `selftune blocks --json` lists it; a layout that depends on the parameters is given
// by its width rule, its names by info with -p.
JsonObject block_json(const catalogue::Entry& e) {
    auto text_or_null = [](const std::string& t) { return t.empty() ? JsonObject(nullptr) : JsonObject(t); };
    JsonObject j;
    j["name"] = e.name;
    j["family"] = e.family;
    j["summary"] = e.summary;
    JsonObject params = JsonObject::array();
    for (const catalogue::Parameter& p : e.parameters) {
        JsonObject pj;
        pj["name"] = p.name;
        pj["kind"] = catalogue::kind_name(p.kind);
        pj["tunable"] = p.tunable;
        if (p.kind == catalogue::ParameterKind::Count) {
            pj["min"] = p.min;
            pj["max"] = p.max;
        }
        pj["meaning"] = text_or_null(p.meaning);
        params.push_back(pj);
    }
    j["parameters"] = params;
    j["input_width"] = e.input_width ? JsonObject(*e.input_width) : JsonObject(nullptr);
    j["input_width_rule"] = text_or_null(e.input_width_rule);
    j["output_width"] = e.output_width;
    j["discrete_states"] = e.discrete_states ? JsonObject(*e.discrete_states) : JsonObject(nullptr);
    j["discrete_states_rule"] = text_or_null(e.discrete_states_rule);
    j["input_names"] = e.input_names ? JsonObject(*e.input_names) : JsonObject(nullptr);
    j["output_names"] = e.output_names ? JsonObject(*e.output_names) : JsonObject(nullptr);
    if (e.law) {
        JsonObject lj;
        lj["name"] = e.law->law;
        JsonObject degrees = JsonObject::object();
        for (const auto& [name, degree] : e.law->degrees) degrees[name] = degree;
        lj["degrees"] = degrees;
        j["law"] = lj;
    } else {
        j["law"] = nullptr;
    }
    return j;
}

int cmd_blocks(bool json) {
    if (json) {
        JsonObject all = JsonObject::array();
        for (const catalogue::Entry& e : catalogue::entries()) all.push_back(block_json(e));
        std::printf("%s\n", json_text(all).c_str());
        return 0;
    }
    // The columns before the law and the summary are the original list; the parameters column is padded
    // so that the two added ones line up.
    size_t params_width = 0, law_width = 0;
    for (const catalogue::Entry& e : catalogue::entries()) {
        params_width = std::max(params_width, parameter_list(e).size());
        law_width = std::max(law_width, law_text(e).size());
    }
    for (const catalogue::Entry& e : catalogue::entries()) {
        std::printf("%-14s %-5s in=%-33s out=%-2d params=%-*s  law=%-*s  %s\n", e.name.c_str(), e.family.c_str(),
                    input_width_text(e).c_str(), e.output_width, static_cast<int>(params_width),
                    parameter_list(e).c_str(), static_cast<int>(law_width), law_text(e).c_str(), e.summary.c_str());
    }
    return 0;
}

// What the dialog parameters of a block are, for a command given none: "nD (number of ...)".
std::string parameter_meanings(const catalogue::Entry& e) {
    std::string s;
    for (const catalogue::Parameter& p : e.parameters) {
        if (!s.empty()) s += ", ";
        s += p.name;
        if (!p.meaning.empty()) s += " (" + p.meaning + ")";
    }
    return s;
}

int cmd_info(const Common& c) {
    const std::vector<ParamValue> params = parse_params(c);
    const catalogue::Entry* e = catalogue::find(c.block);
    if (params.empty() && e && !e->parameters.empty()) {
        // Loaded first, so that a plug-in that cannot be loaded says so; sizing it would only be refused.
        SearchPath path;
        path.dirs = c.block_path;
        locate_block(c.block, path);
        const size_t n = e->parameters.size();
        throw UsageError(c.block + ": expects " + std::to_string(n) + " dialog parameter" + (n == 1 ? "" : "s") +
                         ", got 0: " + parameter_meanings(*e) + "; give each in this order with -p VALUE");
    }
    Block b = open_block(c, params);
    JsonObject j;
    catalogue::describe(b, [&](const char* key, const auto& value) { j[key] = value; });
    b.terminate(); // an error the block reports at the end fails the command, before anything is printed
    std::printf("%s\n", json_text(j).c_str());
    return 0;
}

int cmd_eval(const Common& c, const std::vector<std::string>& values) {
    std::vector<double> x;
    for (size_t k = 0; k < values.size(); ++k) {
        auto v = cli::parse_number(values[k]);
        if (!v) throw UsageError(c.block + ": input " + std::to_string(k) + ": '" + values[k] + "' is not a number");
        x.push_back(*v);
    }
    Block b = open_block(c, parse_params(c));
    if (x.size() != b.input().size())
        throw HostError(c.block + ": expects " + std::to_string(b.input().size()) + " input values, got " +
                        std::to_string(x.size()));
    b.initialize();
    std::copy(x.begin(), x.end(), b.input().begin());
    b.outputs();
    const std::string out = cli::format_vector(b.output());
    b.terminate(); // an error the block reports at the end fails the command, before anything is printed
    std::printf("%s\n", out.c_str());
    return 0;
}

int cmd_run(const Common& c) {
    Block b = open_block(c, parse_params(c));
    b.initialize();
    const bool stateful = b.info().has_state;
    std::vector<double> x;
    long lineno = 0;
    char* buf = nullptr;
    size_t cap = 0;
    struct FreeLine {
        char*& p;
        ~FreeLine() { std::free(p); }
    } free_line{buf};
    ssize_t len;
    while ((len = ::getline(&buf, &cap, stdin)) >= 0) {
        ++lineno;
        std::string line(buf, static_cast<size_t>(len));
        if (!line.empty() && line.back() == '\n') line.pop_back();
        size_t first = line.find_first_not_of(" \t\r");
        if (first == std::string::npos || line[first] == '#') continue;
        const std::string err = cli::parse_line(line, x);
        if (!err.empty() || x.size() != b.input().size()) {
            std::fflush(stdout);
            std::fprintf(stderr, "selftune: run: %s: line %ld: %s\n", c.block.c_str(), lineno,
                         terminal_text(!err.empty() ? err
                                                    : "expects " + std::to_string(b.input().size()) + " values, got " +
                                                          std::to_string(x.size()))
                             .c_str());
            return int{kUsageError};
        }
        std::copy(x.begin(), x.end(), b.input().begin());
        b.outputs();
        std::printf("%s\n", cli::format_vector(b.output()).c_str());
        if (stateful) b.update();
    }
    // The end of the input and a failure to read it look alike to getline; only the latter is an error.
    if (std::ferror(stdin))
        throw std::runtime_error(c.block + ": cannot read standard input" +
                                 (lineno ? " after line " + std::to_string(lineno) : std::string()) + ": " +
                                 std::strerror(errno));
    b.terminate(); // an error the block reports at the end fails the run
    return 0;
}

// A standard stream that the program was started without (`<&-`) is held open on /dev/null in the
// direction that fails: reading it or writing it gives EBADF as the closed stream would, and no file the
// program opens can take its number and receive what was meant for the terminal.
void hold_closed_standard_streams() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        const int held = ::open("/dev/null", fd == 0 ? O_WRONLY : O_RDONLY);
        if (held >= 0 && held != fd) ::close(held);
    }
}

// A command line CLI11 refused, in the form of every other error: "selftune: COMMAND: what", then where the
// command's options are listed. The command is as far as the parse got ("sweep merge"); none for a line
// without one.
int report_parse_error(CLI::App& app, const CLI::ParseError& e, const std::string& first_argument) {
    std::string command;
    for (const CLI::App* at = &app;;) {
        const std::vector<CLI::App*> chosen = at->get_subcommands();
        if (chosen.empty()) break;
        at = chosen.front();
        command += (command.empty() ? "" : " ") + at->get_name();
    }
    std::string what = e.what();
    if (command.empty() && dynamic_cast<const CLI::RequiredError*>(&e)) {
        std::string names;
        for (const CLI::App* sub : app.get_subcommands([](CLI::App*) { return true; }))
            names += (names.empty() ? "" : ", ") + sub->get_name();
        what = first_argument.empty() || first_argument[0] == '-'
                   ? "a command is required: " + names
                   : "'" + first_argument + "' is not a command; the commands are " + names;
    }
    std::fflush(stdout);
    std::fprintf(stderr, "selftune: %s%s\nRun 'selftune %s%s--help' for more information.\n",
                 command.empty() ? "" : (command + ": ").c_str(), terminal_text(what).c_str(), command.c_str(),
                 command.empty() ? "" : " ");
    return kUsageError;
}

// The end of a command that writes result files. It ends by the signal that stopped it only when the signal
// did stop it (the command failed with Interrupted, its folder as it was); a signal that came once the files
// were going into place (publishing finishes first) leaves a finished command, and the status says what
// the folder holds. From here on SIGINT and SIGTERM wait, never delivered: the command has finished.
int end_results_command(int status, bool output_is_result) {
    status = output_is_result ? finish_output(status) : finish_report(status);
    if (const int sig = interrupt_signal(); sig != 0 && status == 128 + sig) reraise_interrupt();
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    ::sigprocmask(SIG_BLOCK, &stop, nullptr);
    return status;
}

int run_main(int argc, char** argv) {
    // The program's name in every usage line, whatever the command was started as.
    CLI::App app{"selftune: discrete-time self-tuning controller blocks, their host, and a closed-loop simulator",
                 "selftune"};
    app.get_formatter()->label("SUBCOMMAND", "COMMAND");
    app.set_version_flag("--version", std::string("selftune ") + SELFTUNE_VERSION_STRING, "Print the version and exit");
    app.require_subcommand(1);
    app.set_help_all_flag("--help-all", "Show help for every subcommand");
    Common c;
    auto add_common = [&](CLI::App* sub) {
        sub->add_option("block", c.block, "Block name (see 'selftune blocks')")->required();
        sub->add_option("-p,--param", c.param_texts, "Next dialog parameter: a number, or [] for an empty one")
            ->allow_extra_args(false);
        sub->add_option("--block-path", c.block_path,
                        "Folder to load plug-ins from (repeatable); default $SELFTUNE_BLOCK_PATH, else next to selftune")
            ->allow_extra_args(false);
    };
    auto* blocks = app.add_subcommand("blocks", "List every block: name, family, input and output widths, parameters");
    bool blocks_json = false;
    blocks->add_flag("--json", blocks_json,
                     "Print the whole catalogue as JSON: names, family, summary, widths or width rules, parameters, "
                     "element names, the law meant for each synthesis block");
    auto* info = app.add_subcommand("info", "Load a block, size it and print what it declares as JSON");
    add_common(info);
    auto* eval = app.add_subcommand("eval", "One step of a block: prints its output vector");
    add_common(eval);
    eval->footer("The input vector follows --: selftune eval BLOCK [-p VALUE]... -- X0 X1 ...");
    auto* run = app.add_subcommand("run", "Run a block over input vectors read from standard input, one per line");
    add_common(run);
    SimulateOptions sim_opts;
    auto* simulate = add_simulate_command(app, sim_opts);
    CompareOptions compare_opts;
    auto* compare = add_compare_command(app, compare_opts);
    SweepOptions sweep_opts;
    auto [sweep, sweep_merge] = add_sweep_command(app, sweep_opts);
    IdentifyOptions identify_opts;
    auto* identify = add_identify_command(app, identify_opts);
    ControlCommandOptions control_opts;
    auto [control, plant] = add_control_commands(app, control_opts);
    FmuOptions fmu_opts;
    auto* fmu = add_fmu_command(app, fmu_opts);

    // Everything after the first -- is the input vector of eval, read as numbers (negative ones
    // included), never as options.
    std::vector<std::string> options, values;
    bool after_dashes = false;
    for (int k = 1; k < argc; ++k) {
        if (!after_dashes && std::string(argv[k]) == "--") {
            after_dashes = true;
            continue;
        }
        (after_dashes ? values : options).emplace_back(argv[k]);
    }
    // CLI11 takes the arguments last first.
    std::vector<std::string> cli_args(options.rbegin(), options.rend());
    try {
        app.parse(cli_args);
    } catch (const CLI::CallForVersion& e) {
        return finish_output(app.exit(e));
    } catch (const CLI::CallForHelp& e) {
        return finish_output(app.exit(e));
    } catch (const CLI::CallForAllHelp& e) {
        return finish_output(app.exit(e));
    } catch (const CLI::ParseError& e) {
        return finish_output(report_parse_error(app, e, options.empty() ? std::string() : options.front()));
    }

    for (const CLI::App* sub : app.get_subcommands()) note_watched_command(sub->get_name());
    if (after_dashes && !*eval)
        return report_error("", UsageError("only eval takes values after --"));
    if (*simulate || *compare || *sweep) {
        // Held to the end: a signal after the command's own handlers are gone still only waits for it.
        StopOnSignals held;
        return end_results_command(*simulate      ? run_simulate_command(sim_opts)
                                   : *compare     ? run_compare_command(compare_opts)
                                   : *sweep_merge ? run_sweep_merge_command(sweep_opts)
                                                  : run_sweep_command(sweep_opts),
                                   // --print-scenario's output is the result itself
                                   *simulate && sim_opts.print_scenario);
    }
    if (*control || *plant) {
        const int status = *control ? run_control_command(control_opts.control) : run_plant_command(control_opts.plant);
        // Stopped by a signal: the results are published (control); end by the signal itself.
        reraise_interrupt();
        return finish_output(status);
    }
    if (*identify) return finish_output(run_identify_command(identify_opts));
    if (*fmu) return run_fmu_command(fmu_opts);
    // A command that failed has reported its error; one that ran must still get its output written.
    // Every message names the command first ("selftune: eval: law_coef: ...").
    const std::string command = *blocks ? "blocks: " : *info ? "info: " : *eval ? "eval: " : "run: ";
    return run_command(command, [&] {
        if (*blocks) return finish_output(cmd_blocks(blocks_json));
        if (*info) return finish_output(cmd_info(c));
        if (*eval) return finish_output(cmd_eval(c, values));
        return finish_output(cmd_run(c));
    });
}
} // namespace

int main(int argc, char** argv) {
    hold_closed_standard_streams();
    start_watched_run();
    const int status = run_main(argc, argv);
    finish_watched_run(status);
    return status;
}
