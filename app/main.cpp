// The selftune command line: list the blocks, inspect one, evaluate one step, run a sequence, simulate a loop.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "block.hpp"
#include "catalogue.hpp"
#include "exit_status.hpp"
#include "json_text.hpp"
#include "numbers.hpp"
#include "registry.hpp"
#include "simulate_command.hpp"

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

int cmd_blocks() {
    for (const BlockDescriptor* b : registry()) {
        std::printf("%-14s %-5s in=%-33s out=%-2d params=%s\n", b->name, family_name(b->family),
                    input_width_text(*b).c_str(), b->output_width, parameter_list(*b).c_str());
    }
    return 0;
}

int cmd_info(const Common& c) {
    const std::vector<ParamValue> params = parse_params(c);
    Block b = open_block(c, params);
    const BlockInfo& i = b.info();
    JsonObject j;
    j["block"] = i.name;
    if (const BlockDescriptor* d = find_block(i.name)) {
        const auto p = first_elements(*d, params);
        j["family"] = family_name(d->family);
        j["summary"] = d->summary ? d->summary : "";
        j["input_names"] = input_names(*d, p);
        j["output_names"] = output_names(*d, p);
    }
    j["path"] = i.path;
    j["dialog_parameters"] = i.dialog_parameters;
    j["continuous_states"] = i.continuous_states;
    j["discrete_states"] = i.discrete_states;
    j["input_width"] = i.input_width;
    j["output_width"] = i.output_width;
    j["direct_feedthrough"] = i.direct_feedthrough;
    j["port_form"] = port_form_name(i.port_form);
    j["input_frame"] = i.input.frame;
    j["output_frame"] = i.output.frame;
    j["options"] = i.options;
    j["tunable"] = i.tunable;
    j["sample_period"] = i.sample_period;
    j["sample_offset"] = i.sample_offset;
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
    std::printf("%s\n", cli::format_vector(b.output()).c_str());
    return 0;
}

int cmd_run(const Common& c) {
    Block b = open_block(c, parse_params(c));
    b.initialize();
    const bool stateful = b.info().has_state;
    std::string line;
    std::vector<double> x;
    long lineno = 0;
    while (std::getline(std::cin, line)) {
        ++lineno;
        size_t first = line.find_first_not_of(" \t\r");
        if (first == std::string::npos || line[first] == '#') continue;
        const std::string err = cli::parse_line(line, x);
        if (!err.empty() || x.size() != b.input().size()) {
            std::fflush(stdout);
            std::fprintf(stderr, "selftune: %s: line %ld: %s\n", c.block.c_str(), lineno,
                         !err.empty() ? err.c_str()
                                      : ("expects " + std::to_string(b.input().size()) + " values, got " +
                                         std::to_string(x.size()))
                                            .c_str());
            return int{kUsageError};
        }
        std::copy(x.begin(), x.end(), b.input().begin());
        b.outputs();
        std::printf("%s\n", cli::format_vector(b.output()).c_str());
        if (stateful) b.update();
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    CLI::App app{"selftune: discrete-time self-tuning controller blocks, their host, and a closed-loop simulator"};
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
    auto* info = app.add_subcommand("info", "Load a block, size it and print what it declares as JSON");
    add_common(info);
    auto* eval = app.add_subcommand("eval", "One step of a block: prints its output vector");
    add_common(eval);
    eval->footer("The input vector follows --: selftune eval BLOCK [-p VALUE]... -- X0 X1 ...");
    auto* run = app.add_subcommand("run", "Run a block over input vectors read from standard input, one per line");
    add_common(run);
    SimulateOptions sim_opts;
    auto* simulate = add_simulate_command(app, sim_opts);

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
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        app.exit(e);
        return kUsageError;
    }

    if (after_dashes && !*eval)
        return report_error("", UsageError("only eval takes values after --"));
    if (*simulate) return finish_output(run_simulate_command(sim_opts));
    // A command that failed has reported its error; one that ran must still get its output written.
    return run_command("", [&] {
        if (*blocks) return finish_output(cmd_blocks());
        if (*info) return finish_output(cmd_info(c));
        if (*eval) return finish_output(cmd_eval(c, values));
        return finish_output(cmd_run(c));
    });
}
