// A simulation scenario: the process, the estimator, the set point, the controller blocks and the outputs,
// read from TOML (or the embedded default) with --set overrides, every key checked before a run starts.
#pragma once

#include <limits>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace selftune::sim {

// A scenario that cannot run; the message names the key (or the block) at fault.
class ScenarioError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A change of the process at a given time; unset fields keep their value.
struct ProcessChange {
    double at = 0.0;
    std::optional<std::vector<double>> a, b, num, den;
    std::optional<double> gain;
};

struct ProcessSettings {
    bool continuous = false;
    // Discrete: y(k) = -a1 y(k-1) - ... + b1 u(k-1-delay) + ...
    std::vector<double> a, b;
    int delay = 0;
    // Continuous: num(s)/den(s), coefficients in descending powers of s, with a dead time in seconds.
    std::vector<double> num, den;
    double dead_time = 0.0;
    double gain = 1.0;          // multiplies the numerator
    double noise = 0.0;         // standard deviation of the measurement noise
    double load = 0.0;          // constant load added to the process input ...
    double load_at = 0.0;       // ... from this time on
    std::vector<ProcessChange> changes;
};

struct EstimatorSettings {
    int order = 0;              // 0: the model order of the synthesis block
    double forgetting = 1.0;    // exponential (or, with directional, directional) forgetting factor
    bool directional = false;
    double p0 = 1000.0;         // initial covariance P = p0 I
    double trace_max = 1e6;     // bound on trace(P)
    std::vector<double> theta0; // initial a1, b1, a2, b2 [, a3, b3]; empty: zeros
    bool theta0_true = false;   // start from the true process model
    bool frozen = false;        // keep the initial model: no estimation
};

struct ExcitationSettings {
    int steps = 0;              // open-loop PRBS steps before the controller takes over
    double amplitude = 1.0;
    double offset = 0.0;
    int hold = 1;               // samples per PRBS bit
};

struct SetpointSettings {
    std::string kind = "square"; // constant, steps, square, ramp, sine
    double value = 1.0;          // constant
    double amplitude = 1.0;      // square, sine
    double offset = 0.0;         // square, ramp, sine
    double period = 20.0;        // square, sine (seconds)
    double start = 0.0;          // square, ramp, sine: before this, w = offset
    double slope = 0.1;          // ramp
    std::vector<double> times, values; // steps
};

struct ControllerSettings {
    std::string synthesis = "ug2_back";
    std::string law;                            // empty: the law that the synthesis output is laid out for
    std::map<std::string, double> tuning;       // synthesis input elements by name
    std::map<std::string, double> parameters;   // synthesis dialog parameters by name
    std::map<std::string, double> law_parameters; // law dialog parameters by name (T0 and degrees are derived)
};

struct ActuatorSettings {
    double umin = -std::numeric_limits<double>::infinity();
    double umax = std::numeric_limits<double>::infinity();
    bool hold_nonfinite = true; // a non-finite law output keeps the previous control value
};

struct OutputSettings {
    std::string dir = "selftune-out";
    bool csv = true;
    bool plot = true;
    std::string plot_format = "svg"; // svg, pdf, png
    int plot_points = 4000;          // longer runs are thinned for the plot
};

struct Scenario {
    std::string name = "scenario";
    std::string description;
    double T0 = 1.0;
    long long steps = 100;
    unsigned long long seed = 1;
    ProcessSettings process;
    EstimatorSettings estimator;
    ExcitationSettings excitation;
    SetpointSettings setpoint;
    ControllerSettings controller;
    ActuatorSettings actuator;
    OutputSettings output;
};

// The built-in scenario: a second-order process, ug2_back with law_coef, a square-wave set point.
const char* default_scenario_toml();

// Reads a scenario from TOML text (source names the file in messages), applies the key=value overrides
// (values in TOML syntax; a bare word is taken as a string) and checks every key and value.
Scenario load_scenario(const std::string& toml_text, const std::string& source,
                       const std::vector<std::string>& overrides);
Scenario load_scenario_file(const std::string& path, const std::vector<std::string>& overrides);

// The resolved scenario as a JSON value (every field, defaults filled in), and as its text.
nlohmann::json scenario_to_json(const Scenario& s);
std::string scenario_json(const Scenario& s, int indent);

} // namespace selftune::sim
