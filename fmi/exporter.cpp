// The block exporter: the block sized through the host for its variables, the catalogue for names and
// descriptions, and the FMU's files (model description, configuration, the runtime, the host library and
// the block's plug-in) written into one archive.
#include <link.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <set>
#include <stdexcept>

#include "fmu_model.hpp"
#include "model_description.hpp"
#include "selftune/catalogue.hpp"
#include "selftune/fmi.hpp"
#include "selftune/version.hpp"
#include "zip_archive.hpp"

namespace selftune::fmi {

namespace {

constexpr const char* kRuntimeFile = "selftune_fmu.so";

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
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) {
            auto* s = static_cast<Search*>(data);
            const std::string name = info->dlpi_name ? info->dlpi_name : "";
            const std::string base = std::filesystem::path(name).filename().string();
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
    std::vector<std::string> dirs = path.resolved();
    for (const std::string& d : SearchPath{}.resolved()) dirs.push_back(d);
    for (const std::string& d : dirs)
        for (const std::string& candidate : {d + "/" + kRuntimeFile, d + "/../" + kRuntimeFile})
            if (std::filesystem::is_regular_file(candidate)) return candidate;
    throw std::runtime_error(std::string("cannot find the FMU runtime ") + kRuntimeFile + " next to the plug-ins");
}

// Element names made unique across the FMU's variables: a clash gets the port's name in front.
std::string unique_name(std::set<std::string>& used, const std::string& name, const std::string& port) {
    std::string n = used.count(name) ? port + "." + name : name;
    used.insert(n);
    return n;
}

struct Parts {
    ModelDescription md;
    std::string config;
    std::vector<ArchiveEntry> binaries; // besides the runtime and the host library
};

void write_fmu(const Parts& p, const SearchPath& path, const std::string& out) {
    const std::string plat = std::string("binaries/") + platform_folder(p.md.version) + "/";
    const std::string host = loaded_library("libselftune_host.so");
    std::vector<ArchiveEntry> entries;
    entries.push_back({"modelDescription.xml", "", write_model_description(p.md), false});
    entries.push_back({plat + p.md.model_identifier + ".so", runtime_library(path), "", true});
    entries.push_back({plat + std::filesystem::path(host).filename().string(), host, "", true});
    for (ArchiveEntry e : p.binaries) {
        e.name = plat + e.name;
        entries.push_back(e);
    }
    entries.push_back({std::string("resources/") + kConfigFile, "", p.config, false});
    entries.push_back({"documentation/externalDependencies.txt", "",
                       "The binary needs the C and C++ runtime libraries of the platform (on Debian: libc6, "
                       "libstdc++6, libgcc-s1).\nEverything else it loads is inside this FMU, found relative to "
                       "the binary.\n",
                       false});
    write_archive(out, entries);
}

} // namespace

void export_block(const BlockExport& e, const std::string& out) {
    if (e.fmi_version != 2 && e.fmi_version != 3)
        throw std::invalid_argument("FMI version " + std::to_string(e.fmi_version) + " is neither 3 nor 2");
    Block b(e.block, e.params, e.path);
    b.negotiate();
    b.start();
    const BlockInfo& info = b.info();
    const catalogue::Entry* entry = catalogue::find(e.block);
    if (!entry) throw HostError(e.block + ": not a block of selftune's catalogue; only those can be exported");
    for (size_t k = 0; k < e.params.size(); ++k)
        if (e.params[k].size() != 1)
            throw HostError(e.block + ": parameter " + std::to_string(k + 1) +
                            " must be one number to become an FMU parameter");
    const std::vector<std::string> in_names = catalogue::input_names(b), out_names = catalogue::output_names(b);

    ModelConfig config;
    config.kind = "block";
    config.block = e.block;
    for (size_t k = 0; k < e.params.size(); ++k) {
        config.param_names.push_back(entry->parameters.at(k).name);
        config.params.push_back(e.params[k][0]);
    }

    Parts p;
    p.config = config_text(config);
    ModelDescription& md = p.md;
    md.version = e.fmi_version;
    md.model_name = e.block;
    md.description = entry->summary;
    md.generation_tool = std::string("selftune ") + SELFTUNE_VERSION_STRING;
    md.model_identifier = e.block;
    md.token = instantiation_token(p.config);
    const double T = info.sample_period;
    md.can_handle_variable_step = !(T > 0);
    if (T > 0) {
        md.step_size = T;
        if (md.version == 3) md.fixed_internal_step = T;
    }
    md.start_time = 0.0;
    md.log_categories = {"logStatusError", "logStatusWarning"};

    std::set<std::string> used{"time"};
    md.variables.push_back({"time", 0, "Float64", "independent", "continuous", "", std::nullopt,
                            "simulation time in seconds", std::nullopt, std::nullopt});
    uint32_t vr = 1;
    for (size_t k = 0; k < e.params.size(); ++k) {
        const catalogue::Parameter& cp = entry->parameters.at(k);
        Variable v{unique_name(used, cp.name, "parameter"), vr++, "Float64", "parameter",
                   cp.tunable ? "tunable" : "fixed", "", number(e.params[k][0]), cp.meaning, std::nullopt, std::nullopt};
        if (cp.kind == catalogue::ParameterKind::Count) {
            v.min = cp.min;
            v.max = cp.max;
        }
        md.variables.push_back(v);
    }
    for (const std::string& n : in_names)
        md.variables.push_back({unique_name(used, n, "input"), vr++, "Float64", "input", "discrete", "", "0",
                                "input " + n + " of " + e.block, std::nullopt, std::nullopt});
    for (const std::string& n : out_names) {
        md.outputs.push_back({static_cast<long>(md.variables.size())});
        md.variables.push_back({unique_name(used, n, "output"), vr++, "Float64", "output", "discrete", "calculated",
                                std::nullopt, "output " + n + " of " + e.block, std::nullopt, std::nullopt});
    }
    md.initial_unknowns = md.outputs;

    p.binaries.push_back({"blocks/" + e.block + ".so", info.path, "", true});
    b.terminate();
    write_fmu(p, e.path, out);
}

} // namespace selftune::fmi
