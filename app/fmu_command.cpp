// `selftune fmu`: export a block as a co-simulation FMU, check an FMU, describe one.
#include "fmu_command.hpp"

#include <cstdio>

#include "exit_status.hpp"
#include "numbers.hpp"
#include "selftune/fmi.hpp"

namespace selftune::app {

// Builds the export, check and info subcommands and, after parsing, runs the one that was given.
// The App pointers stored in FmuOptions link the two steps: run_fmu_command tests them to choose
// its branch, so add_fmu_command must have filled the same object first, with parsing in between.
// Each branch runs inside run_command, where a thrown error becomes a message and an exit status.
CLI::App* add_fmu_command(CLI::App& app, FmuOptions& o) {
    auto* fmu = app.add_subcommand("fmu", "Co-simulation FMUs (FMI 3.0 and 2.0): export a block, check or describe an FMU");
    // Exactly one subcommand must be given; run_fmu_command relies on it when it takes info as
    // what is left after export and check.
    fmu->require_subcommand(1);
    o.export_cmd = fmu->add_subcommand("export", "Write a co-simulation FMU of one block, or of a scenario's controller or process");
    auto* block = o.export_cmd->add_option("block", o.block, "Block name (see 'selftune blocks')");
    auto* controller = o.export_cmd->add_option("--controller", o.controller_scenario,
                                                "The whole self-tuning controller of this scenario (w and y in, u out)");
    auto* process = o.export_cmd->add_option("--process", o.process_scenario, "The process of this scenario (u in, y out)");
    // The three sources exclude each other pairwise, but nothing here requires one; the case of
    // none is caught in run_fmu_command.
    block->excludes(controller)->excludes(process);
    controller->excludes(process);
    o.export_cmd->add_option("-p,--param", o.param_texts, "Next dialog parameter: a number")->allow_extra_args(false);
    o.export_cmd->add_option("--out", o.out, "The FMU file to write")->required();
    o.export_cmd->add_option("--fmi", o.fmi_version, "FMI version: 3 (default) or 2")->check(CLI::IsMember({2, 3}));
    o.export_cmd->add_option("--block-path", o.block_path,
                             "Folder to load plug-ins from (repeatable); default $SELFTUNE_BLOCK_PATH, else next to selftune")
        ->allow_extra_args(false);
    o.check_cmd = fmu->add_subcommand("check", "Check an FMU against the rules importers apply, then run a few steps");
    o.check_cmd->add_option("file", o.file, "The FMU")->required();
    o.info_cmd = fmu->add_subcommand("info", "Print an FMU's model and variables");
    o.info_cmd->add_option("file", o.file, "The FMU")->required();
    o.info_cmd->add_flag("--json", o.json, "Print one JSON object");
    return fmu;
}

int run_fmu_command(const FmuOptions& o) {
    if (*o.export_cmd) {
        return run_command("fmu export: ", [&] {
            if (!o.controller_scenario.empty() || !o.process_scenario.empty()) {
                fmi::ScenarioExport s;
                // At most one of the two names is set, so an empty controller name settles both
                // the file taken here and, below, which export runs.
                s.scenario_file = o.controller_scenario.empty() ? o.process_scenario : o.controller_scenario;
                s.fmi_version = o.fmi_version;
                s.path.dirs = o.block_path;
                if (!o.param_texts.empty()) throw UsageError("-p is for a block; a scenario's FMU takes its values from the scenario");
                if (o.controller_scenario.empty()) fmi::export_process(s, o.out);
                else fmi::export_controller(s, o.out);
                return finish_output(kOk);
            }
            if (o.block.empty()) throw UsageError("give a block, --controller SCENARIO.toml or --process SCENARIO.toml");
            fmi::BlockExport e;
            e.block = o.block;
            e.fmi_version = o.fmi_version;
            e.path.dirs = o.block_path;
            for (size_t i = 0; i < o.param_texts.size(); ++i) {
                auto v = cli::parse_param(o.param_texts[i]);
                // Parsing alone is not enough: only a value of size 1 counts as a number here.
                // Positions are reported from 1, so a bad second -p is parameter 2.
                if (!v || v->size() != 1)
                    throw UsageError(o.block + ": parameter " + std::to_string(i + 1) + ": '" + o.param_texts[i] +
                                     "' is not a number");
                e.params.push_back(*v);
            }
            fmi::export_block(e, o.out);
            return finish_output(kOk);
        });
    }
    if (*o.check_cmd) {
        return run_command("fmu check: ", [&] {
            const std::vector<std::string> problems = fmi::check_fmu(o.file);
            for (const std::string& p : problems) std::printf("%s: %s\n", o.file.c_str(), p.c_str());
            if (problems.empty()) std::printf("%s: ok\n", o.file.c_str());
            // Problems are printed on standard output as a result, yet give status 2;
            // finish_output turns either status into 1 when the output could not be written.
            return finish_output(problems.empty() ? kOk : kUsageError);
        });
    }
    return run_command("fmu info: ", [&] {
        std::fputs(fmi::describe_fmu(o.file, o.json).c_str(), stdout);
        return finish_output(kOk);
    });
}

} // namespace selftune::app
