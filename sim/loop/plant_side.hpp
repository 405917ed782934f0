// The plant side of the self-tuning loop: the process with its measurement noise, model changes and load
// disturbance, stepped from the actuator value u(k) to the measured y(k+1), with no controller in front.
#pragma once

#include <optional>
#include <random>
#include <span>
#include <vector>

#include "scenario/csv_data.hpp"
#include "loop/process.hpp"
#include "scenario/scenario.hpp"

namespace selftune::sim {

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

// The plant of one loop, stepped once per sample: measure() gives y(k), the process output plus the
// measurement noise (process.noise times a standard normal number of the stream seeded by the scenario's
// seed, one number per step); apply(u) holds u(k) plus the load disturbance at the process input over the
// interval to the next sample and moves to step k+1, where a model change due at k+1 takes effect. The
// noise is never fed back into the process. A step's noise is drawn at its first measure() (or at apply()
// when y was not read), so every step draws exactly one number in step order however often y is read.
class PlantSide {
public:
    // `order` is the model order whose layout true_theta() gives (the estimator's). Throws ScenarioError
    // naming the key when a model of the process cannot be formed. The scenario must outlive the plant.
    PlantSide(const Scenario& s, int order);

    // The measured y(k) of the current step; the same value on every call within the step.
    double measure() {
        if (!measured_) [[likely]] {
            if (process_.model_index() != model_seen_) [[unlikely]]
                update_truth();
            y_ = process_.output();
            if (s_.process.noise > 0.0) y_ += s_.process.noise * noise_();
            measured_ = true;
        }
        return y_;
    }
    // Applies u(k), the actuator value, and moves to step k+1.
    void apply(double u) {
        if (!measured_) measure();
        const double t = time();
        double load = (s_.process.load != 0.0 && t >= s_.process.load_at - 1e-9) ? s_.process.load : 0.0;
        if (recorded_load_) load += recorded_load_->at(t);
        if (!between_.empty()) process_.between(u + load, between_);
        process_.advance(u + load);
        measured_ = false;
        ++k_;
    }

    // The current step's number and its time k T0.
    long long k() const { return k_; }
    double time() const { return static_cast<double>(k_) * s_.T0; }
    // The true model, in the estimator's layout, of the step last measured (of step 0 before any), when it
    // lies in the model class; null otherwise. Valid until the next measure().
    const std::vector<double>* true_theta() const { return truth_ ? &*truth_ : nullptr; }
    const Process& process() const { return process_; }
    // The process as sampled at T0 now, whether or not it lies in the model class; null for a plant whose
    // model is not known (an FMU).
    const DiscreteModel* sampled_model() const { return process_.is_plant() ? nullptr : &process_.model(); }
    // Noise-free output over the interval of the last applied u (see StepRecord::between); empty unless the
    // scenario's plot draws the output between the samples of a continuous process.
    std::span<const double> between() const { return between_; }

private:
    void update_truth();

    const Scenario& s_;
    Process process_;
    Gaussian noise_;
    int order_;
    long long k_ = 0;
    bool measured_ = false;
    double y_ = 0.0;
    size_t model_seen_ = 0; // the process model truth_ was formed for (Process::model_index)
    std::optional<std::vector<double>> truth_;
    std::vector<double> between_;
    std::optional<HeldSignal> recorded_load_;
};

} // namespace selftune::sim
