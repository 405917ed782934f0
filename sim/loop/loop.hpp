// The closed self-tuning loop: process, estimator, synthesis block, control law, actuator limits, one
// step at a time, every block driven through the host.
//
// sim/loop/ is the wing that runs the loop, above sim/scenario/ and below everything else: the simulated
// process, the set point and load, the estimator, the wiring of blocks by element names (wiring), and the
// loop itself (this file). It reads a Scenario and yields one StepRecord per step; metrics, verdicts and
// files are the business of the wings above it.
#pragma once

#include <memory>
#include <optional>
#include <random>
#include <span>
#include <vector>

#include "block.hpp"
#include "loop/estimator.hpp"
#include "loop/process.hpp"
#include "scenario/scenario.hpp"
#include "loop/setpoint.hpp"
#include "loop/wiring.hpp"

namespace selftune::sim {

// The two controller blocks of the loop: a synthesis block and a control law. The input spans stay valid,
// at the same place, for the life of the blocks; the design's output until the next design.
class ControllerBlocks {
public:
    virtual ~ControllerBlocks() = default;
    virtual std::span<double> synthesis_input() = 0;
    virtual std::span<const double> design() = 0; // runs the synthesis block; its output
    virtual std::span<double> law_input() = 0;
    virtual double law_output() = 0;              // the law's output for the current input
    virtual void law_update() = 0;                // shifts the law's stored values
    virtual void terminate() {}                   // ends both blocks at the end of the run; throws their error
};

// The blocks as plug-ins, loaded, sized, started and initialised through the host.
class PluginBlocks final : public ControllerBlocks {
public:
    PluginBlocks(const Wiring& w, const SearchPath& path);
    std::span<double> synthesis_input() override { return syn_.input(); }
    std::span<const double> design() override {
        syn_.outputs();
        return syn_.output();
    }
    std::span<double> law_input() override { return law_.input(); }
    double law_output() override {
        law_.outputs();
        return law_.output()[0];
    }
    void law_update() override { law_.update(); }
    void terminate() override {
        syn_.terminate();
        law_.terminate();
    }

private:
    Block syn_, law_;
};

// What one step leaves for the results.
struct StepRecord {
    long long k;
    double t, w, y, u;
    std::span<const double> theta;
    std::span<const double> coef;
    double trace_p;
    const std::vector<double>* true_theta; // null when the process is outside the model class
    bool controlled;                       // the controller, not the start-up excitation, drives u
    // Noise-free process output at t + j T0 / n, j = 0 .. n-1, over the interval this step's u is held
    // (continuous process, computed only when the plot draws it); empty otherwise.
    std::span<const double> between = {};
    const DiscreteModel* process = nullptr; // the process as sampled now (its delay in B), in or outside the class
};

// Seeded standard normal numbers (Box-Muller over mt19937_64), the same on every platform.
class Gaussian {
public:
    explicit Gaussian(unsigned long long seed) : rng_(seed) {}
    double operator()();

private:
    std::mt19937_64 rng_;
    bool has_spare_ = false;
    double spare_ = 0.0;
};

// Maximal-length pseudo-random binary sequence (10-bit shift register), values -1 and +1.
class Prbs {
public:
    explicit Prbs(unsigned long long seed) : state_(static_cast<unsigned>(seed % 1023u) + 1u) {}
    double next();

private:
    unsigned state_;
};

class Loop {
public:
    Loop(const Scenario& s, const Wiring& w, ControllerBlocks& blocks);
    // One step k; returns what it did.
    const StepRecord& step();
    long long k() const { return k_; }
    long long held_nonfinite() const { return held_; }
    long long limited() const { return limited_; }
    // Steps of the first held and the first limited u; -1 when there was none.
    long long first_held() const { return first_held_; }
    long long first_limited() const { return first_limited_; }
    const Wiring& wiring() const { return w_; }
    const Scenario& scenario() const { return s_; }
    // The synthesis block's output of the latest step.
    std::span<const double> coefficients() const { return rec_.coef; }
    int order() const { return order_; }
    const Estimator& estimator() const { return est_; }
    // The true model in the estimator's layout for the current process, when it lies in the class.
    const std::vector<double>* true_theta() const { return truth_ ? &*truth_ : nullptr; }
    // The process as sampled at T0 now, whether or not it lies in the model class.
    const DiscreteModel& process_model() const { return process_.model(); }

private:
    const Scenario& s_;
    const Wiring& w_;
    ControllerBlocks& blocks_;
    PluginBlocks* plugins_; // the same blocks when they are plug-ins: called without the virtual dispatch
    Process process_;
    Estimator est_;
    Setpoint setpoint_;
    Gaussian noise_;
    Prbs prbs_;
    int order_;
    long long k_ = 0;
    double u_prev_ = 0.0;
    double prbs_value_ = 0.0;
    long long held_ = 0, limited_ = 0;
    long long first_held_ = -1, first_limited_ = -1;
    size_t model_seen_ = 0; // the process model truth_ was formed for (Process::model_index)
    std::optional<std::vector<double>> truth_;
    std::vector<double> between_;
    std::optional<HeldSignal> recorded_load_;
    StepRecord rec_{};

    // The wires resolved for the per-step path: constant inputs are written once, at construction.
    struct Copy {
        unsigned to, from;
    };
    enum Signal { kW, kY, kE, kUPrev };
    std::span<double> syn_in_, law_in_;
    // A run of wires that copies `count` consecutive elements from `from` on to `to` on, as the estimate
    // and the coefficients are usually wired; `count` 0 when the wires take another order (then the list).
    struct Run {
        unsigned to = 0, from = 0, count = 0;
    };
    static Run as_run(const std::vector<Copy>& wires);
    std::vector<Copy> estimate_wires_; // synthesis input <- theta element
    std::vector<Copy> signal_wires_;   // law input <- signals_[Signal]
    std::vector<Copy> coef_wires_;     // law input <- synthesis output element
    Run estimate_run_, coef_run_;
    double signals_[4] = {};
};

} // namespace selftune::sim
