// The block exporter: the block sized through the host for its variables, the catalogue for names and
// descriptions, and the FMU's files (model description, configuration, the runtime, the host library and
// the block's plug-in) written into one archive.
#include <link.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>
#include <cstdio>
#include <filesystem>
#include <set>
#include <stdexcept>

#include "file_text.hpp"
#include "fmu_model.hpp"
#include "loop/setpoint.hpp"
#include "loop/wiring.hpp"
#include "model_description.hpp"
#include "scenario/scenario.hpp"
#include "scenario_models.hpp"
#include "selftune/catalogue.hpp"
#include "selftune/fmi.hpp"
#include "selftune/version.hpp"
#include "zip_archive.hpp"

namespace selftune::fmi {

namespace {

// Packs a catalogue block, or one half of a scenario's loop, into an FMU archive that can run
// without the selftune installation. Both exporters take the same path: gather parameters into a
// ModelConfig and a ModelLayout, turn the config into text, derive the model description from
// layout and text, then hand the result to write_fmu as a Parts. The config text has to be final
// before the description is made, because the instantiation token is computed from it. Parameters
// keep one order throughout, since their index decides their value reference.
constexpr const char* kRuntimeFile = "selftune_fmu.so";

// Seventeen significant digits are enough for a double to survive the trip through decimal text:
// 0.1 becomes 0.10000000000000001 and reads back as the same value.
std::string number(double v) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.17g", v);
    return buf;
}

// The file this process loaded whose name starts with `prefix` (the host library under its SONAME).
std::string loaded_library(const std::string& prefix) {
    struct Search {
        std::string prefix, found;
    } s{prefix, {}};
    // The callback is a plain C function pointer, so the lambda captures nothing and reaches the
    // search state through the data pointer. Returning 1 ends the walk at the first match,
    // returning 0 goes on to the next loaded object.
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) {
            auto* s = static_cast<Search*>(data);
            const std::string name = info->dlpi_name ? info->dlpi_name : "";
            const std::string base = std::filesystem::path(name).filename().string();
            // rfind with position 0 only tests the start of the name, so a versioned file such as
            // libselftune_host.so.1 matches the prefix libselftune_host.so.
            if (base.rfind(s->prefix, 0) == 0) {
                s->found = name;
                return 1;
            }
            return 0;
        },
        &s);
    if (s.found.empty()) throw std::runtime_error("cannot find the loaded " + prefix + " to put into the FMU");
    return s.found;
}

// The FMU runtime next to the plug-ins (the build tree) or one folder above them (an installation).
std::string runtime_library(const SearchPath& path) {
    // The caller's folders come before those of a default SearchPath, so a runtime beside the
    // caller's own plug-ins wins over another one.
    std::vector<std::string> dirs = path.resolved();
    for (const std::string& d : SearchPath{}.resolved()) dirs.push_back(d);
    for (const std::string& d : dirs)
        for (const std::string& candidate : {d + "/" + kRuntimeFile, d + "/../" + kRuntimeFile})
            if (std::filesystem::is_regular_file(candidate)) return candidate;
    throw std::runtime_error(std::string("cannot find the FMU runtime ") + kRuntimeFile + " next to the plug-ins");
}

// Element names made unique across the FMU's variables: a clash gets the port's name in front.
std::string unique_name(std::set<std::string>& used, const std::string& name, const std::string& port) {
    // If a parameter and an input are both called u, the parameter, added first, keeps u and the
    // input becomes input.u.
    std::string n = used.count(name) ? port + "." + name : name;
    used.insert(n);
    return n;
}

// What the two kinds of export differ in. Entry names are relative here; write_fmu puts the
// platform or resources folder in front.
struct Parts {
    ModelDescription md;
    std::string config;
    std::vector<ArchiveEntry> binaries;  // besides the runtime and the host library
    std::vector<ArchiveEntry> resources; // besides the configuration
};

void write_fmu(const Parts& p, const SearchPath& path, const std::string& out) {
    // The platform folder's name depends on the FMI version, so it is asked for with the version
    // of the description being written.
    const std::string plat = std::string("binaries/") + platform_folder(p.md.version) + "/";
    std::vector<ArchiveEntry> entries;
    // Each entry gives its content either as a file to copy (second field) or as text (third
    // field), with the other left empty. The last field is true for the shared libraries and false
    // for the texts.
    entries.push_back({"modelDescription.xml", "", write_model_description(p.md), false});
    // FMI importers look for a binary named after the model identifier, so the generic runtime is
    // stored under that name rather than its own.
    entries.push_back({plat + p.md.model_identifier + ".so", runtime_library(path), "", true});
    // The shared libraries the runtime needs beyond the C and C++ runtimes travel beside it, under the
    // names it asks for: selftune's host and the TOML reader of the scenarios.
    for (const char* lib : {"libselftune_host.so", "libtomlplusplus.so"}) {
        // The copies come from the libraries this process is running with, and the file name is
        // kept as loaded, including a version suffix.
        const std::string file = loaded_library(lib);
        entries.push_back({plat + std::filesystem::path(file).filename().string(), file, "", true});
    }
    // Entries are copied because p is const and the name changes: blocks/x.so ends up in the
    // blocks folder beside the runtime.
    for (ArchiveEntry e : p.binaries) {
        e.name = plat + e.name;
        entries.push_back(e);
    }
    entries.push_back({std::string("resources/") + kConfigFile, "", p.config, false});
    for (ArchiveEntry e : p.resources) {
        e.name = "resources/" + e.name;
        entries.push_back(e);
    }
    entries.push_back({"documentation/externalDependencies.txt", "",
                       "The binary needs the C and C++ runtime libraries of the platform (on Debian: libc6, "
                       "libstdc++6, libgcc-s1).\nEverything else it loads is inside this FMU, found relative to "
                       "the binary: selftune's host library and block plug-ins, and toml++ (MIT licence), which "
                       "reads the scenario of a controller or process FMU.\n",
                       false});
    write_archive(out, entries);
}

// The model description of a model's variables, numbered as the runtime numbers them (fmu_model.hpp).
ModelDescription describe_layout(const ModelLayout& L, int version, const std::string& config) {
    ModelDescription md;
    md.version = version;
    md.model_name = L.model_name;
    md.description = L.description;
    md.generation_tool = std::string("selftune ") + SELFTUNE_VERSION_STRING;
    md.model_identifier = L.model_name;
    // The token follows the config text, so exporting the same model with another parameter value
    // gives another token.
    md.token = instantiation_token(config);
    const double T = L.period;
    // A model with a positive period has sample hits at fixed instants. With a period of zero or
    // less there is one hit per communication step, so the importer may choose any step.
    md.can_handle_variable_step = !(T > 0);
    if (T > 0) {
        md.step_size = T;
        // Only an FMI 3 description gets the fixed internal step; for version 2 the period appears
        // as the step size alone.
        if (version == 3) md.fixed_internal_step = T;
    }
    md.start_time = 0.0;
    md.log_categories = {"logStatusError", "logStatusWarning"};
    // Seeded with time, so that a parameter or port of that name gets a prefix instead of
    // colliding with the independent variable.
    std::set<std::string> used{"time"};
    md.variables.push_back({"time", 0, "Float64", "independent", "continuous", "", std::nullopt,
                            "simulation time in seconds", std::nullopt, std::nullopt});
    for (size_t k = 0; k < L.parameters.size(); ++k) {
        const ModelParameter& p = L.parameters[k];
        // Variables are appended in the layout's value-reference order: time, parameters, inputs,
        // outputs. Changing the order of these loops would also change which name keeps its short
        // form in a clash.
        md.variables.push_back({unique_name(used, p.name, "parameter"), L.parameter_vr(k), "Float64", "parameter",
                                p.tunable ? "tunable" : "fixed", "", number(p.start), p.description, p.min, p.max});
    }
    for (size_t k = 0; k < L.inputs.size(); ++k)
        md.variables.push_back({unique_name(used, L.inputs[k].name, "input"), L.input_vr(k), "Float64", "input",
                                "discrete", "", "0", L.inputs[k].description, std::nullopt, std::nullopt});
    for (size_t k = 0; k < L.outputs.size(); ++k) {
        // The size before the push is the zero-based position of the output about to be added.
        // With two parameters and one input the first output gets 4, the same number as
        // output_vr(0) = 1 + 2 + 1 + 0.
        md.outputs.push_back({static_cast<long>(md.variables.size())});
        md.variables.push_back({unique_name(used, L.outputs[k].name, "output"), L.output_vr(k), "Float64", "output",
                                "discrete", "calculated", std::nullopt, L.outputs[k].description, std::nullopt,
                                std::nullopt});
    }
    // The outputs are the only variables with a calculated initial value, so the two lists are the
    // same.
    md.initial_unknowns = md.outputs;
    return md;
}

// The plug-in file of a block, as the host finds it on the search path.
std::string plugin_file(const std::string& block, const std::vector<ParamValue>& params, const SearchPath& path) {
    // The block is created only to ask the host which file it came from, and is released on
    // return.
    Block b(block, params, path);
    return b.info().path;
}

} // namespace

// Exports one block with the parameter values given. The block is really started, so its sample
// period and port names come from the plug-in at these values, while parameter names, meanings and
// limits come from the catalogue.
void export_block(const BlockExport& e, const std::string& out) {
    if (e.fmi_version != 2 && e.fmi_version != 3)
        throw std::invalid_argument("FMI version " + std::to_string(e.fmi_version) + " is neither 3 nor 2");
    Block b(e.block, e.params, e.path);
    b.negotiate();
    b.start();
    const BlockInfo& info = b.info();
    const catalogue::Entry* entry = catalogue::find(e.block);
    if (!entry) throw HostError(e.block + ": not a block of selftune's catalogue; only those can be exported");
    // An FMU parameter here is a single Float64, so vectors and empty values are refused before
    // anything is built from them. The message counts parameters from 1.
    for (size_t k = 0; k < e.params.size(); ++k)
        if (e.params[k].size() != 1)
            throw HostError(e.block + ": parameter " + std::to_string(k + 1) +
                            " must be one number to become an FMU parameter");

    ModelConfig config;
    config.kind = "block";
    config.block = e.block;
    ModelLayout L;
    L.model_name = e.block;
    L.description = entry->summary;
    L.period = info.sample_period;
    for (size_t k = 0; k < e.params.size(); ++k) {
        // Values are matched to catalogue parameters by position. More values than the catalogue
        // lists make at() throw std::out_of_range.
        const catalogue::Parameter& cp = entry->parameters.at(k);
        config.param_names.push_back(cp.name);
        config.params.push_back(e.params[k][0]);
        ModelParameter p{cp.name, e.params[k][0], cp.tunable, cp.meaning, std::nullopt, std::nullopt};
        // Only count parameters carry limits into the model description; for the other kinds min
        // and max stay unset.
        if (cp.kind == catalogue::ParameterKind::Count) {
            p.min = cp.min;
            p.max = cp.max;
        }
        L.parameters.push_back(p);
    }
    for (const std::string& n : catalogue::input_names(b)) L.inputs.push_back({n, "input " + n + " of " + e.block});
    for (const std::string& n : catalogue::output_names(b)) L.outputs.push_back({n, "output " + n + " of " + e.block});

    Parts p;
    p.config = config_text(config);
    p.md = describe_layout(L, e.fmi_version, p.config);
    // Stored under the block's name whatever the plug-in file is called, and the path is copied
    // out of info before the block is terminated.
    p.binaries.push_back({"blocks/" + e.block + ".so", info.path, "", true});
    b.terminate();
    write_fmu(p, e.path, out);
}

namespace {

// Shared by the controller and process exports. The scenario is used twice: parsed, to refuse what
// cannot be carried and to find the blocks, and as raw text, which goes into the FMU unchanged.
void export_loop_half(const ScenarioExport& e, bool controller, const std::string& out) {
    if (e.fmi_version != 2 && e.fmi_version != 3)
        throw std::invalid_argument("FMI version " + std::to_string(e.fmi_version) + " is neither 3 nor 2");
    const std::string text = read_file_text(e.scenario_file);
    // Read as simulate reads it, so that its errors name the file; data files are not carried yet.
    const sim::Scenario s = sim::load_scenario_file(e.scenario_file, {});
    if (s.setpoint.kind == sim::SetpointKind::File || !s.process.load_file.empty())
        throw ScenarioError(e.scenario_file +
                            ": reads a data file (setpoint.file or process.load_file), which an FMU does not carry");
    if (s.process.kind == sim::ProcessKind::Fmu)
        throw ScenarioError(e.scenario_file + ": its process is an FMU (process.fmu), which an FMU of selftune does "
                                              "not carry; a co-simulation of the two FMUs does the same");
    const LoopHalf half = controller ? LoopHalf::Controller : LoopHalf::Plant;
    ModelConfig config;
    config.kind = controller ? "controller" : "process";
    // The digest covers the exact bytes stored as the scenario resource. make_model computes it
    // again and refuses a scenario that differs, even by a space.
    config.scenario_digest = instantiation_token(text);
    // Names and start values are recorded in the order scenario_parameters returns them, and the
    // model below is built from these same lists.
    for (const ModelParameter& q : scenario_parameters(half, text)) {
        config.param_names.push_back(q.name);
        config.params.push_back(q.start);
    }
    // Building the real model here gives the layout its variables are numbered by, and lets a
    // scenario that cannot become a model fail before an archive is written.
    const std::unique_ptr<Model> model = make_scenario_model(half, text, config.param_names, config.params, "");
    ModelLayout L = model->layout();
    L.model_name = controller ? "selftune_controller" : "selftune_process";
    L.description = (controller ? "self-tuning controller of " : "process of ") + s.name +
                    (s.description.empty() ? "" : ": " + s.description);

    Parts p;
    p.config = config_text(config);
    p.md = describe_layout(L, e.fmi_version, p.config);
    p.resources.push_back({kScenarioFile, "", text, false});
    if (controller) {
        // The wiring names the two blocks the controller needs, synthesis and law. A process
        // export adds no block plug-ins.
        const sim::Wiring w = sim::resolve_wiring(s, sim::Setpoint(s.setpoint));
        p.binaries.push_back({"blocks/" + w.synthesis + ".so", plugin_file(w.synthesis, w.synthesis_params, e.path), "", true});
        p.binaries.push_back({"blocks/" + w.law + ".so", plugin_file(w.law, w.law_params, e.path), "", true});
    }
    write_fmu(p, e.path, out);
}

} // namespace

void export_controller(const ScenarioExport& e, const std::string& out) { export_loop_half(e, true, out); }
void export_process(const ScenarioExport& e, const std::string& out) { export_loop_half(e, false, out); }

} // namespace selftune::fmi
