// modelDescription.xml of a co-simulation FMU, FMI 3.0 or 2.0: the one structure both versions are written
// from and read into, the writer, and the reader (libxml2) that notes what does not follow the format.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace selftune::fmi {

// One variable. Attributes that were absent stay empty / nullopt, so that a reader can tell an omitted
// `initial` from an explicit one.
struct Variable {
    std::string name;
    uint32_t value_reference = 0;
    std::string type = "Float64"; // FMI 3: the element name; FMI 2: the type child, Real written as Float64
    std::string causality;        // empty: local
    std::string variability;      // empty: the version's default
    std::string initial;          // empty: the default of its causality and variability
    std::optional<std::string> start;
    std::string description;
    std::optional<double> min, max;
};

// An entry of ModelStructure: the position of the variable in `variables` (0-based), or -1 when the
// reference did not resolve.
struct Unknown {
    long variable = -1;
};

struct ModelDescription {
    int version = 3; // 3 or 2
    std::string fmi_version;
    std::string model_name, token, description, generation_tool;
    bool has_co_simulation = false;
    std::string model_identifier;
    bool can_handle_variable_step = false;
    bool once_per_process = false;   // canBeInstantiatedOnlyOncePerProcess
    bool has_model_exchange = false; // read, not run: only co-simulation is imported
    std::optional<double> fixed_internal_step; // FMI 3 only
    std::optional<double> start_time, stop_time, step_size;
    std::vector<std::string> log_categories;
    std::vector<Variable> variables;
    std::vector<Unknown> outputs, initial_unknowns;

    // The variable with this value reference among those of this type (FMI 2 counts references per
    // type), or nullptr.
    const Variable* find(uint32_t value_reference, const std::string& type = "Float64") const;
    const Variable* find(const std::string& name) const;
};

// A variable's causality and variability with the version's defaults filled in for absent attributes.
std::string causality_of(const Variable& v);
std::string variability_of(int version, const Variable& v);

// The document as written into an FMU: UTF-8, the elements in the order the format prescribes.
std::string write_model_description(const ModelDescription& md);

// Reads the document; what breaks the format (a missing required attribute, an element out of order, a
// reference that does not resolve, a number that is no number) goes to `problems`, one line each, and the
// rest is read as far as it can be. Throws std::runtime_error when the text is not XML or not a model
// description at all.
ModelDescription read_model_description(const std::string& text, std::vector<std::string>& problems);

// The platform folder of x86_64 Linux binaries: "x86_64-linux" (FMI 3) or "linux64" (FMI 2).
const char* platform_folder(int version);

} // namespace selftune::fmi
