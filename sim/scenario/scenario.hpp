// A simulation scenario: the process, the estimator, the set point, the controller blocks and the outputs,
// read from TOML (or the embedded default) with --set overrides, every key checked before a run starts.
//
// sim/scenario/ is the first wing of the simulator and includes none of the others: the scenario data
// (this file), the one key table every key is read, checked, printed and documented from (scenario_keys),
// the typed reader of one TOML table (scenario_reader.hpp), the generator of the reference page's key
// tables (scenario_doc), and the CSV data a scenario replays (csv_data). The loop, the results, the
// output and the studies all read a Scenario; nothing here knows of them.
#pragma once

#include <array>
#include <map>
#include <set>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "selftune/errors.hpp" // ScenarioError
#include "selftune/limits.hpp"

namespace selftune::sim {

// One name per value of a kind: what the scenario writes and prints. A new kind is one enumerator, one
// entry here and the code that implements it.
template <class Kind, size_t N>
using KindNames = std::array<std::pair<Kind, std::string_view>, N>;

template <class Kind, size_t N>
constexpr std::string_view kind_name(const KindNames<Kind, N>& names, Kind k) {
    for (const auto& [kind, name] : names)
        if (kind == k) return name;
    return {};
}
template <class Kind, size_t N>
constexpr std::optional<Kind> kind_from_name(const KindNames<Kind, N>& names, std::string_view n) {
    for (const auto& [kind, name] : names)
        if (name == n) return kind;
    return std::nullopt;
}

// Discrete: a difference equation given by a and b. Continuous: a transfer function num/den sampled at T0.
// Fmu: a plant model in a co-simulation FMU, its input held over each sample period.
enum class ProcessKind { Discrete, Continuous, Fmu };
inline constexpr KindNames<ProcessKind, 3> process_kind_names{{
    {ProcessKind::Discrete, "discrete"},
    {ProcessKind::Continuous, "continuous"},
    {ProcessKind::Fmu, "fmu"},
}};

class PlantFile; // sim/scenario/plant_file.hpp

enum class SetpointKind { Constant, Steps, Square, Ramp, Sine, File };
inline constexpr KindNames<SetpointKind, 6> setpoint_kind_names{{
    {SetpointKind::Constant, "constant"},
    {SetpointKind::Steps, "steps"},
    {SetpointKind::Square, "square"},
    {SetpointKind::Ramp, "ramp"},
    {SetpointKind::Sine, "sine"},
    {SetpointKind::File, "file"},
}};

// How a recorded signal moves between its samples: held until the next one, or a straight line to it.
enum class HoldKind { ZeroOrder, Linear };
inline constexpr KindNames<HoldKind, 2> hold_kind_names{{
    {HoldKind::ZeroOrder, "zero-order"},
    {HoldKind::Linear, "linear"},
}};

// A signal read from a CSV column when the scenario is loaded: its samples (times increasing) and how it
// moves between them. Shared, not copied, by the copies of a scenario.
struct RecordedSignal {
    std::string path;            // the file as read (a relative path joined to the scenario's folder)
    std::vector<double> time, value;
    HoldKind hold{};
};

// Bounds of the scenario's values, chosen so that every accepted scenario can run; the reference page
// (docs/scenario.md, "Ranges") says why each is where it is.
namespace limits {
inline constexpr double T0_min = sample_period_min, T0_max = sample_period_max; // seconds
inline constexpr long long steps = 1'000'000'000;
inline constexpr double time = 1e15;                 // seconds: T0_max * steps, the longest run
inline constexpr double level = 1e9;                 // set point, load, noise, excitation, slope per second
inline constexpr double gain = 1e6;                  // factor on the process numerator
inline constexpr double forgetting_min = 0.5;
inline constexpr double covariance_min = 1e-6, covariance_max = 1e12; // p0 and trace_max
inline constexpr size_t name_chars = 200, description_chars = 2000, path_chars = 4096;
} // namespace limits

// The settings below are filled by load_scenario from the key table (scenario_keys.cpp), which holds every
// key's default, range and meaning; the members carry no defaults of their own.

// A change of the process at a given time; unset fields keep their value.
struct ProcessChange {
    double at = 0.0;
    std::optional<std::vector<double>> a, b, num, den;
    std::optional<double> gain;
};

struct ProcessSettings {
    ProcessKind kind{};          // continuous when num and den are given
    // Discrete: y(k) = -a1 y(k-1) - ... + b1 u(k-1-delay) + ...
    std::vector<double> a, b;
    int delay{};
    // Continuous: num(s)/den(s), coefficients in descending powers of s, with a dead time in seconds.
    std::vector<double> num, den;
    double dead_time{};
    double gain{};               // multiplies the numerator
    double noise{};              // standard deviation of the measurement noise
    double load{};               // constant load added to the process input ...
    double load_at{};            // ... from this time on
    // A recorded load added to the process input as well: a CSV column, its times from a column or k·T0.
    std::string load_file, load_column, load_time_column, load_hold;
    std::shared_ptr<const RecordedSignal> load_recorded; // read at load time when load_file is given
    std::vector<ProcessChange> changes;
    // An FMU: the file (a relative path is relative to the scenario file's folder; printed absolute), its
    // input and output variables (the only Float64 input and output when not named), start values of its
    // parameters, and the communication steps per sample period. The file is opened and checked when the
    // scenario is loaded; the copies of a scenario share it, and each run steps an instance of its own.
    std::string fmu, fmu_input, fmu_output;
    std::map<std::string, double> fmu_parameters;
    int fmu_step{};
    std::shared_ptr<const PlantFile> fmu_plant;
};

struct EstimatorSettings {
    int order{};                 // 0: the model order of the synthesis block
    double forgetting{};         // exponential (or, with directional, directional) forgetting factor
    bool directional{};
    double p0{};                 // initial covariance P = p0 I
    double trace_max{};          // bound on trace(P)
    std::vector<double> theta0;  // initial a1, b1, a2, b2 [, a3, b3]; empty: zeros
    bool theta0_true{};          // start from the true process model
    bool frozen{};               // keep the initial model: no estimation
    bool offset{};               // a constant term in the model (a constant load)
    bool differenced{};          // estimate from the increments of y and u
    double information_min{};    // information ratio below which an update counts as uninformative
    std::string method;          // "rls" (P itself) or "ud" (P as U D Uᵀ, Bierman's update)
    double dead_zone{};          // skip the update when |prediction error| <= dead_zone (0: never)
    bool skip_uninformative{};   // skip the update when its information ratio is below information_min
};

struct ExcitationSettings {
    int steps{};                 // open-loop PRBS steps before the controller takes over
    double amplitude{};
    double offset{};
    int hold{};                  // samples per PRBS bit
};

struct SetpointSettings {
    SetpointKind kind{};
    double value{};              // constant
    double amplitude{};          // square, sine
    double offset{};             // square, ramp, sine
    double period{};             // square, sine (seconds)
    double start{};              // square, ramp, sine: before this, w = offset
    double slope{};              // ramp
    std::vector<double> times, values; // steps
    // file: a CSV column (by name or 1-based number), its times from a column or k·T0, held or interpolated.
    std::string file, column, time_column, hold;
    std::shared_ptr<const RecordedSignal> recorded; // read at load time
};

struct ControllerSettings {
    std::string synthesis;
    std::string law;                              // empty: the law that the synthesis output is laid out for
    std::map<std::string, double> tuning;         // synthesis input elements by name
    std::map<std::string, double> parameters;     // synthesis dialog parameters by name
    std::map<std::string, double> law_parameters; // law dialog parameters by name (T0 and degrees are derived)

    // When the run names another synthesis block than the scenario's text (a --set of controller.synthesis,
    // a sweep's run, a comparison's design): the block the text's tuning was written for, and which of the
    // text's keys no override set again. The wiring keeps those of them the new block reads with the same
    // meaning and sets the rest aside. Empty: every key is meant for this block, and one it does not read is
    // a mistake. (Inputs nobody gave come from the block's defaults either way.)
    std::string tuning_written_for;
    std::set<std::string> carried_tuning, carried_parameters, carried_law_parameters;
    bool carried_law = false; // controller.law was named for the earlier block
};

struct ActuatorSettings {
    double umin{};
    double umax{};
    bool hold_nonfinite{};       // a non-finite law output keeps the previous control value
};

// What makes a run fail, and when a finding is worth reporting.
struct VerdictSettings {
    double y_max{};              // |y| beyond this is divergence; 0: derived from the set point
    double u_max{};              // |u| beyond this is divergence; 0: derived from the set point
    double limited_share{};      // a larger share of steps at the actuator limits is reported
    // Instability seen in the signals: the controlled part of the run cut into `windows` windows, the
    // peak |e| of each compared with the one before it.
    long long windows{};         // windows over the controlled steps
    double growth{};             // a window whose peak |e| is this many times the previous one's grew
    long long growth_windows{};  // the last this many windows all grew, or all stayed beyond `oscillation`
    double envelope_floor{};     // growth counts only above this many times max(1, W)
    double oscillation{};        // a peak |e| beyond this many times max(1, W) is far outside the set-point range
};

// How the whole-run metrics measure a response.
struct MetricsSettings {
    double rise_low{}, rise_high{}; // rise time from rise_low to rise_high of the step
    double settling_band{};         // settled within this fraction of the step
    long long tail_steps{};         // a ramp's steady-state error over its last tail_steps samples
    bool performance = true;        // measure the performance step by step; false: only what the verdict needs
};

struct OutputSettings {
    std::string dir;
    bool csv{};
    bool mat{};                  // result.mat (MATLAB level 5) beside result.csv
    long long every{};           // the result files keep steps 0, every, 2·every, ...
    bool plot{};
    std::string plot_format;     // svg, pdf, png
    int plot_points{};           // columns of the plot's time axis (longer runs: min/max per column)
    int plot_between{};          // points per sample interval of a continuous process's output in the plot
};

// The supervisor of a loop run against a plant (selftune control): what counts as a fault, what the
// output does then, and how missed deadlines are handled. A simulation reads and checks these keys but
// does not use them.
struct SafetySettings {
    long long watchdog_periods{};  // a measurement older than this many periods is a fault
    double y_min{}, y_max{};       // a measurement outside [y_min, y_max] is a fault
    long long covariance_resets{}; // this many resets of the estimator's guard is a fault; 0: never
    std::string action;            // hold, ramp, frozen
    double safe_u{};               // the ramp's target and the output written on exit
    double ramp_rate{};            // of the ramp, units of u per second
    double reset_after{};          // a fault clears this long after its cause did; inf: only on a signal
    std::string on_miss;           // a missed deadline: skip the missed periods, or stop after max_misses
    long long max_misses{};
};

struct Scenario {
    std::string name;
    std::string description;
    double T0{};
    long long steps{};
    unsigned long long seed{};
    ProcessSettings process;
    EstimatorSettings estimator;
    ExcitationSettings excitation;
    SetpointSettings setpoint;
    ControllerSettings controller;
    ActuatorSettings actuator;
    VerdictSettings verdict;
    MetricsSettings metrics;
    OutputSettings output;
    SafetySettings safety;
    // The scenario runs against a plant: its [safety] keys are part of its printed form.
    bool realtime = false;
};

// The built-in scenario: a second-order process, pole2_m_v1 with law_threepoly, a square-wave set point.
const char* default_scenario_toml();

// Reads a scenario from TOML text (source names the file in messages), applies the key=value overrides
// (values in TOML syntax; a bare word is taken as a string) and checks every key and value. Text without
// a single key (empty, or comments only) is the built-in scenario. Data files the scenario names
// (setpoint.file, process.load_file) are read here; a relative path is relative to base_dir (empty: the
// current folder), the scenario file's own folder when it comes from a file.
Scenario load_scenario(const std::string& toml_text, const std::string& source,
                       const std::vector<std::string>& overrides, const std::string& base_dir = "");
// The same from a file; its data files are relative to its folder.
// The text of a scenario file. A file that cannot be opened is a ScenarioError naming it and the system's
// reason; a folder, or a file whose reading fails (a special file such as /proc/self/mem), is a
// std::system_error with the system's reason: never an empty text that would run the built-in scenario.
std::string read_scenario_text(const std::string& path);

Scenario load_scenario_file(const std::string& path, const std::vector<std::string>& overrides);

// The scenario with every key at its default (the key table's, not the built-in scenario's): where a
// command takes settings of a section without a scenario (identify's recursive estimator).
const Scenario& scenario_defaults();

// Scenario text parsed once, with its first overrides applied, for many scenarios that each add overrides
// of their own (the runs of a sweep): load(extra) equals load_scenario(text, source, overrides + extra,
// base_dir).
// Copies share the parsed text; load may be called from several threads at once.
class ParsedScenario {
public:
    ParsedScenario(const std::string& toml_text, const std::string& source, const std::vector<std::string>& overrides,
                   const std::string& base_dir = "");
    Scenario load(const std::vector<std::string>& extra) const;

private:
    struct Tree;
    std::shared_ptr<const Tree> tree_;
};

// The resolved scenario as a JSON value (every field, defaults filled in), and as its text.
nlohmann::json scenario_to_json(const Scenario& s);
std::string scenario_json(const Scenario& s, int indent);

} // namespace selftune::sim
