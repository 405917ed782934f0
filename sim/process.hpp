// The controlled process: a difference equation of low order with an input delay, or a continuous
// transfer function with dead time sampled exactly by a zero-order hold; its parameters may change in time.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "scenario.hpp"

namespace selftune::sim {

// A(z^-1) y(k) = B(z^-1) u(k) with A = 1 + a1 z^-1 + ..., B = b[0] z^-1 + b[1] z^-2 + ... (the input delay
// is held in B as leading zeros).
struct DiscreteModel {
    std::vector<double> a;
    std::vector<double> b;
};

// Zero-order-hold equivalent of num(s)/den(s) (descending powers of s, strictly proper) with a dead time of
// any length: whole samples as leading zeros of B, the fractional part as one more B coefficient.
DiscreteModel zoh_discretise(const std::vector<double>& num, const std::vector<double>& den, double dead_time,
                             double T0);

// The interleaved a1, b1, a2, b2 [, a3, b3] of the model when it lies in the class of that order.
std::optional<std::vector<double>> interleaved(const DiscreteModel& m, int order);

class Process {
public:
    // Throws ScenarioError naming the key when a model cannot be formed.
    Process(const ProcessSettings& settings, double T0);

    // Noise-free output y(k) of the current step, from the past inputs and outputs.
    double output() const { return y_; }
    // Applies u(k) (the process input, load included) and moves to step k+1.
    void advance(double u);
    // The model in force at the current step.
    const DiscreteModel& model() const { return models_[current_].model; }

    // The output between the samples, for the plot: a continuous process is sampled exactly, so its output
    // at t = (k + j/n) T0 follows from the samples and the inputs. enable_between(n) prepares it for every
    // model of the run (false when the process is discrete or no model's state can be recovered from its
    // samples); the sampled outputs stay as they are. between(u, out) gives, for the interval that starts
    // at the current step with input u held, out[0] = output() and out[j] the output j/n of the way
    // through (NaN for a model whose state cannot be recovered); out has n elements.
    bool enable_between(int n);
    int between_points() const { return between_n_; }
    void between(double u, std::span<double> out) const;

private:
    struct Timed {
        long long from;
        DiscreteModel model;
        std::vector<double> num, den;              // continuous process: the transfer function ...
        std::vector<std::vector<double>> between;  // ... and the rows of between(), when enabled
        double gain;
    };
    void compute_output();

    std::vector<Timed> models_;
    size_t current_ = 0;
    long long k_ = 0;
    std::vector<double> yh_; // y(k-1), y(k-2), ...
    std::vector<double> uh_; // u(k-1), u(k-2), ...
    double y_ = 0.0;
    double T0_, dead_time_;
    int between_n_ = 0;
};

} // namespace selftune::sim
