// `selftune control` and `selftune plant` on the command line: options parsed here, the run in the library.
#include "control_commands.hpp"

#include "exit_status.hpp"
#include "simulate_command.hpp"

namespace selftune::app {

namespace {

// Registers the two subcommands' options and hands each parsed set to the library inside
// with_interrupts. CLI11 keeps references to the fields bound here, so the ControlCommandOptions
// passed in must stay alive and in place until parsing is done. Control and plant fill separate
// ControlOptions, so a value given to one command does not reach the other.
void add_shared(CLI::App* sub, ControlOptions& o) {
    sub->add_option("scenario", o.scenario, "Scenario file (TOML); without one the built-in scenario runs");
    sub->add_option("--io", o.io, "The link: udp:HOST:PORT, serial:DEVICE:BAUD or stdio")->required();
    sub->add_flag("--lockstep", o.lockstep, "No clock: each measurement is answered at once");
    sub->add_option("--duration", o.duration, "Seconds to run (default: the scenario's steps times T0)");
    // One value per --set: a vector option would otherwise go on taking the words after it, and in
    // --set a=1 loop.toml the scenario would end up in the list.
    sub->add_option("--set", o.set, "Override a scenario key, e.g. --set safety.action=ramp (repeatable)")
        ->allow_extra_args(false);
    sub->add_option("--block-path", o.block_path,
                    "Folder to load plug-ins from (repeatable); default $SELFTUNE_BLOCK_PATH, else next to selftune")
        ->allow_extra_args(false);
    sub->add_flag("-q,--quiet", o.quiet, "No summary");
}

} // namespace

std::pair<CLI::App*, CLI::App*> add_control_commands(CLI::App& app, ControlCommandOptions& opts) {
    auto* control = app.add_subcommand("control", "Run the scenario's controller against a plant at T0 (or in "
                                                  "lockstep), supervised, and write result.csv and summary.json");
    add_shared(control, opts.control);
    // Bound for control alone, so parsing plant never sets opts.plant.out.
    control->add_option("--out", opts.control.out, "Output folder (overrides output.dir)");
    control->footer("Wire formats and the [safety] keys: docs/control.md. SIGUSR1 clears a latched fault.");
    auto* plant = app.add_subcommand("plant", "Serve the scenario's process as a plant over UDP, at T0 or in "
                                              "lockstep with the controller");
    add_shared(plant, opts.plant);
    return {control, plant};
}

int run_control_command(const ControlOptions& opts) {
    return with_interrupts("control: ", [&] { return run_control(opts); });
}

int run_plant_command(const ControlOptions& opts) {
    return with_interrupts("plant: ", [&] { return run_plant(opts); });
}

} // namespace selftune::app
