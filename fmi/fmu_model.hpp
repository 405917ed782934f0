// What an FMU of ours runs, behind the FMI functions: a model with parameters, inputs and outputs, all
// doubles, advanced one sample hit at a time. The exporter and the FMU runtime both build it from the
// FMU's configuration text, so the variables they number are the same.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace selftune::fmi {

struct ModelParameter {
    std::string name;
    double start = 0.0;
    bool tunable = false;
    std::string description;
    std::optional<double> min, max;
};

struct ModelPort {
    std::string name;
    std::string description;
};

// The variables in value-reference order: 0 is time, then the parameters, the inputs, the outputs.
struct ModelLayout {
    std::string model_name, description;
    std::vector<ModelParameter> parameters;
    std::vector<ModelPort> inputs, outputs;
    double period = -1.0; // seconds between sample hits; not positive: one hit per communication step

    uint32_t parameter_vr(size_t i) const { return static_cast<uint32_t>(1 + i); }
    uint32_t input_vr(size_t i) const { return static_cast<uint32_t>(1 + parameters.size() + i); }
    uint32_t output_vr(size_t i) const { return static_cast<uint32_t>(1 + parameters.size() + inputs.size() + i); }
    size_t num_variables() const { return 1 + parameters.size() + inputs.size() + outputs.size(); }
};

// Each call may throw std::exception; its message is what the FMU logs with the error status.
class Model {
public:
    virtual ~Model() = default;
    virtual const ModelLayout& layout() const = 0;
    // Refuses (throws) a value of parameter `index` with the model's own message; `params` are the
    // current values, the checked one not yet among them.
    virtual void check_parameter(size_t index, double value, std::span<const double> params) = 0;
    // A fresh run with these parameter values: the state at its initial value.
    virtual void start(std::span<const double> params) = 0;
    // A tunable parameter changed while running (already checked).
    virtual void tune(size_t index, double value) = 0;
    // The outputs for these inputs and the current state; the state does not change.
    virtual void outputs(std::span<const double> in, std::span<double> out) = 0;
    // The state's update at a sample hit, with the inputs of the last outputs call.
    virtual void update() = 0;
    virtual void terminate() = 0;
    // Whether the outputs follow the inputs of the same sample (a controller, a block). Such outputs stay
    // those of the last sample hit after doStep until new inputs come; outputs that depend on the state
    // alone (a process) are those of the new state right after doStep.
    virtual bool feedthrough() const { return true; }
};

// The configuration an FMU carries in resources/: which model, with which values. Texts are
// "key value" lines; numbers are written so that they read back to the same double.
struct ModelConfig {
    std::string kind;  // "block", "controller" or "process" (the two halves of a scenario's loop)
    std::string block; // the block's name
    std::vector<std::string> param_names;
    std::vector<double> params;
    std::string scenario_digest; // a loop half: instantiation_token() of its scenario text
};
std::string config_text(const ModelConfig& c);
ModelConfig parse_config(const std::string& text); // throws std::runtime_error naming the line

// The instantiation token of an FMU with this configuration: the same text always gives the same token.
std::string instantiation_token(const std::string& config_text);

// The model of a configuration, with the block plug-ins looked for in `block_dir` and the scenario of a
// loop half read from `resources_dir`.
std::unique_ptr<Model> make_model(const ModelConfig& c, const std::string& block_dir, const std::string& resources_dir);

// The file names of the configuration and of a loop half's scenario inside resources/.
inline constexpr const char* kConfigFile = "selftune-fmu.txt";
inline constexpr const char* kScenarioFile = "scenario.toml";

} // namespace selftune::fmi
