// The controller side of the self-tuning loop: what a sampled controller runs each sample from the
// measurement y(k) and the set point w(k) to the actuator value u(k), with no process behind it.
#pragma once

#include <span>
#include <vector>

#include "block.hpp"
#include "loop/estimator.hpp"
#include "loop/process.hpp"
#include "scenario/scenario.hpp"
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
    const std::vector<double>* true_theta; // null when the process is outside the model class (or unknown)
    bool controlled;                       // the controller, not the start-up excitation, drives u
    // Noise-free process output at t + j T0 / n, j = 0 .. n-1, over the interval this step's u is held
    // (continuous process, computed only when the plot draws it); empty otherwise.
    std::span<const double> between = {};
    const DiscreteModel* process = nullptr; // the process as sampled now (its delay in B), in or outside the class
};

// Maximal-length pseudo-random binary sequence (10-bit shift register), values -1 and +1.
class Prbs {
public:
    explicit Prbs(unsigned long long seed) : state_(static_cast<unsigned>(seed % 1023u) + 1u) {}
    double next();

private:
    unsigned state_;
};

// The controller of one loop, stepped once per sample: step(y, w) takes the measured y(k) and the set point
// w(k) and returns u(k), the value for the actuator. Within the step it updates the estimate with y(k),
// runs the synthesis block on it, runs the law on w, y, e = w - y, u(k-1) and the design, replaces u by the
// start-up excitation for the scenario's first excitation.steps samples, holds a non-finite u at u(k-1)
// when the scenario asks, clips u to the actuator limits, and keeps the clipped u as u(k-1) and in the
// estimator's regressor for the next sample. The scenario's process is read only for an initial estimate
// of "true"; the excitation is seeded from the scenario's seed.
class ControllerSide {
public:
    // Throws ScenarioError naming the key when the initial estimate cannot be formed. The scenario, the
    // wiring and the blocks must outlive the controller.
    ControllerSide(const Scenario& s, const Wiring& w, ControllerBlocks& blocks);
    ControllerSide(const ControllerSide&) = delete;
    ControllerSide& operator=(const ControllerSide&) = delete;

    // One sample k: y(k) and w(k) in, u(k) out; then k moves on.
    double step(double y, double w);
    // One sample with a design given instead of the estimate's: the estimate is not updated (its
    // regressor still takes y and u) and the synthesis block does not run; the law acts on `coef`, laid out
    // as the synthesis block's output. For a controller frozen at its last good design.
    double step_frozen(double y, double w, std::span<const double> coef);
    // The actuator got u instead of the value the last step returned (a supervisor's safe action): u is
    // u(k-1) for the law and enters the estimator's regressor in its place, so the return to the controller
    // is bumpless.
    void applied(double u);
    // The sample just run. Its theta and coef spans stay valid until the next step; true_theta is null and
    // between empty unless a loop that has the process gives them (add_process).
    const StepRecord& record() const { return rec_; }
    // The process's part of the record of the sample just run, from a loop that simulates the process.
    void add_process(const std::vector<double>* true_theta, std::span<const double> between,
                     const DiscreteModel* process = nullptr) {
        rec_.true_theta = true_theta;
        rec_.between = between;
        rec_.process = process;
    }

    // The next sample's number and its time k T0.
    long long k() const { return k_; }
    double time() const { return static_cast<double>(k_) * s_.T0; }
    long long held_nonfinite() const { return held_; }
    long long limited() const { return limited_; }
    // Samples of the first held and the first limited u; -1 when there was none.
    long long first_held() const { return first_held_; }
    long long first_limited() const { return first_limited_; }
    const Wiring& wiring() const { return w_; }
    const Scenario& scenario() const { return s_; }
    // The synthesis block's output of the latest sample.
    std::span<const double> coefficients() const { return rec_.coef; }
    int order() const { return order_; }
    const Estimator& estimator() const { return est_; }

private:
    const Scenario& s_;
    const Wiring& w_;
    ControllerBlocks& blocks_;
    PluginBlocks* plugins_; // the same blocks when they are plug-ins: called without the virtual dispatch
    Estimator est_;
    Prbs prbs_;
    int order_;
    long long k_ = 0;
    double u_prev_ = 0.0;
    double prbs_value_ = 0.0;
    long long held_ = 0, limited_ = 0;
    long long first_held_ = -1, first_limited_ = -1;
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
    // The law on w, y, e, u(k-1) and a design; its raw output.
    double law(double y, double w, std::span<const double> coef);
    // Limits u, fills the record, enters y and u into the regressor and moves to the next sample.
    double finish(double y, double w, double u, std::span<const double> coef, bool controlled);
    std::vector<Copy> estimate_wires_; // synthesis input <- theta element
    std::vector<Copy> signal_wires_;   // law input <- signals_[Signal]
    std::vector<Copy> coef_wires_;     // law input <- synthesis output element
    Run estimate_run_, coef_run_;
    double signals_[4] = {};
};

} // namespace selftune::sim
