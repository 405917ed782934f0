// The controlled process: a difference equation of low order with an input delay, or a continuous
// transfer function with dead time sampled exactly by a zero-order hold; its parameters may change in time.
#pragma once

#include <optional>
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

private:
    struct Timed {
        long long from;
        DiscreteModel model;
    };
    void compute_output();

    std::vector<Timed> models_;
    size_t current_ = 0;
    long long k_ = 0;
    std::vector<double> yh_; // y(k-1), y(k-2), ...
    std::vector<double> uh_; // u(k-1), u(k-2), ...
    double y_ = 0.0;
};

} // namespace selftune::sim
