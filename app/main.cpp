// The selftune command line: list the blocks, inspect one, evaluate one step, run a sequence, simulate a loop.
#include <CLI/CLI.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "block.hpp"
#include "catalogue.hpp"
#include "numbers.hpp"
#include "registry.hpp"

#ifdef SELFTUNE_HAVE_SIM
#include "simulate_command.hpp"
#endif

using namespace selftune;

namespace {

constexpr int kUsageError = 2;

std::string json_string(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        default:
            if (static_cast<unsigned char>(c) < 0x20) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x", c);
                out += buf;
            } else {
                out += c;
            }
        }
    }
    return out + "\"";
}

std::string json_names(const std::vector<std::string>& names) {
    std::string s = "[";
    for (size_t i = 0; i < names.size(); ++i) s += (i ? ", " : "") + json_string(names[i]);
    return s + "]";
}

std::string json_number(double v) {
    if (!std::isfinite(v)) return "null";
    return cli::format_number(v);
}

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
            throw HostError(c.block + ": parameter " + std::to_string(i + 1) + ": '" + c.param_texts[i] +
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
    std::string out = "{\n";
    auto field = [&](const char* k, const std::string& v, bool last = false) {
        out += std::string("  \"") + k + "\": " + v + (last ? "\n" : ",\n");
    };
    field("block", json_string(i.name));
    if (const BlockDescriptor* d = find_block(i.name)) {
        const auto p = first_elements(*d, params);
        field("family", json_string(family_name(d->family)));
        field("summary", json_string(d->summary ? d->summary : ""));
        field("input_names", json_names(input_names(*d, p)));
        field("output_names", json_names(output_names(*d, p)));
    }
    field("path", json_string(i.path));
    field("dialog_parameters", std::to_string(i.dialog_parameters));
    field("continuous_states", std::to_string(i.continuous_states));
    field("discrete_states", std::to_string(i.discrete_states));
    field("input_width", std::to_string(i.input_width));
    field("output_width", std::to_string(i.output_width));
    field("direct_feedthrough", i.direct_feedthrough ? "true" : "false");
    field("port_form", json_string(port_form_name(i.port_form)));
    field("input_frame", std::to_string(i.input.frame));
    field("output_frame", std::to_string(i.output.frame));
    field("options", std::to_string(i.options));
    std::string tun = "[";
    for (size_t k = 0; k < i.tunable.size(); ++k) tun += std::string(k ? ", " : "") + (i.tunable[k] ? "true" : "false");
    field("tunable", tun + "]");
    field("sample_period", json_number(i.sample_period));
    field("sample_offset", json_number(i.sample_offset), true);
    out += "}\n";
    b.terminate(); // an error the block reports at the end fails the command, before anything is printed
    std::fputs(out.c_str(), stdout);
    return 0;
}

int cmd_eval(const Common& c, const std::vector<std::string>& values) {
    std::vector<double> x;
    for (size_t k = 0; k < values.size(); ++k) {
        auto v = cli::parse_number(values[k]);
        if (!v) throw HostError(c.block + ": input " + std::to_string(k) + ": '" + values[k] + "' is not a number");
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
            return kUsageError;
        }
        std::copy(x.begin(), x.end(), b.input().begin());
        b.outputs();
        std::printf("%s\n", cli::format_vector(b.output()).c_str());
        if (stateful) b.update();
    }
    b.terminate(); // an error the block reports at the end fails the run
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
#ifdef SELFTUNE_HAVE_SIM
    sim::SimulateOptions sim_opts;
    auto* simulate = sim::add_simulate_command(app, sim_opts);
#endif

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

    if (after_dashes && !*eval) {
        std::fprintf(stderr, "selftune: only eval takes values after --\n");
        return kUsageError;
    }
    try {
        int status = 0;
        if (*blocks) status = cmd_blocks();
        else if (*info) status = cmd_info(c);
        else if (*eval) status = cmd_eval(c, values);
        else if (*run) status = cmd_run(c);
#ifdef SELFTUNE_HAVE_SIM
        else if (*simulate) status = sim::run_simulate_command(sim_opts);
#endif
        // Output that could not be written is a failure, not a result.
        if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
            std::fprintf(stderr, "selftune: cannot write the output: %s\n", std::strerror(errno));
            return 1;
        }
        return status;
    } catch (const HostError& e) {
        std::fflush(stdout);
        std::fprintf(stderr, "selftune: %s\n", e.what());
        return kUsageError;
    } catch (const std::exception& e) {
        std::fflush(stdout);
        std::fprintf(stderr, "selftune: %s\n", e.what());
        return 1;
    }
    return 0;
}
