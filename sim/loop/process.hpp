// The controlled process: a difference equation of low order with an input delay, or a continuous
// transfer function with dead time sampled exactly by a zero-order hold; its parameters may change in time.
// Or a plant model of its own (an FMU), stepped one sample period at a time with u held.
#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "scenario/plant_file.hpp"
#include "scenario/scenario.hpp"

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
    // A copy reads its own models (the current model's coefficients are held by address).
    Process(const Process& o) : Process(o, 0) {}
    Process& operator=(const Process& o) {
        if (this != &o) {
            Process copy(o);
            *this = std::move(copy);
        }
        return *this;
    }
    Process(Process&&) noexcept = default;
    Process& operator=(Process&&) noexcept = default;

    // Noise-free output y(k) of the current step, from the past inputs and outputs.
    double output() const { return y_; }
    // Applies u(k) (the process input, load included) and moves to step k+1.
    void advance(double u) {
        if (plant_) [[unlikely]] {
            advance_plant(u);
            return;
        }
        // The newest value goes in front of each history; the rest move back one place (see yh_).
        if (ny_) {
            ypos_ = (ypos_ ? ypos_ : ny_) - 1;
            yh_[ypos_] = yh_[ypos_ + ny_] = y_;
        }
        if (nu_) {
            upos_ = (upos_ ? upos_ : nu_) - 1;
            uh_[upos_] = uh_[upos_ + nu_] = u;
        }
        if (++k_ >= next_change_) [[unlikely]]
            enter_model();
        compute_output();
    }
    // The model in force at the current step, and its place among the run's models (0 for the first; it
    // changes exactly when the model does).
    const DiscreteModel& model() const { return models_[current_].model; }
    size_t model_index() const { return current_; }
    // A plant model of its own (an FMU): no model of it is known (model() is empty), and why it stopped,
    // when it did, is in plant_failure().
    bool is_plant() const { return plant_ != nullptr; }
    const std::string& plant_failure() const;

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
    // y(k) = -a1 y(k-1) - ... + b[0] u(k-1) + ..., summed in this order.
    void compute_output() {
        const double* yh = yh_.data() + ypos_;
        const double* uh = uh_.data() + upos_;
        // The orders of the model class written out; any other in the loops' own form.
        if (na_ == 2 && nb_ == 2) y_ = output_of<2, 2>(yh, uh);
        else if (na_ == 3 && nb_ == 3) y_ = output_of<3, 3>(yh, uh);
        else y_ = output_of(yh, uh, na_, nb_);
    }
    template <size_t NA, size_t NB>
    double output_of(const double* yh, const double* uh) const { return output_of(yh, uh, NA, NB); }
    double output_of(const double* yh, const double* uh, size_t na, size_t nb) const {
        double y = 0.0;
        for (size_t i = 0; i < na; ++i) y -= a_[i] * yh[i];
        for (size_t j = 0; j < nb; ++j) y += b_[j] * uh[j];
        return y;
    }
    // Moves to the last model whose change has come by step k_.
    void enter_model();
    void advance_plant(double u);
    Process(const Process& o, int) // the copy: every member, then the coefficients of its own current model
        : models_(o.models_), current_(o.current_), next_change_(o.next_change_), k_(o.k_), yh_(o.yh_), uh_(o.uh_),
          ny_(o.ny_), nu_(o.nu_), ypos_(o.ypos_), upos_(o.upos_), y_(o.y_), T0_(o.T0_), dead_time_(o.dead_time_),
          between_n_(o.between_n_) {
        if (o.plant_) throw std::logic_error("a process that is a plant instance of its own cannot be copied");
        enter_model();
    }

    std::vector<Timed> models_;
    size_t current_ = 0;
    long long next_change_ = 0; // the step of the next model change (never, when there is none left)
    const double* a_ = nullptr; // the current model's a and b
    const double* b_ = nullptr;
    size_t na_ = 0, nb_ = 0;
    long long k_ = 0;
    // y(k-1), y(k-2), ... y(k-ny) at yh_[ypos_ ..], u(k-1) ... u(k-nu) at uh_[upos_ ..]: each history is a ring
    // stored twice over (element j and j + n hold the same value), so the newest n values are always one
    // contiguous run and a step writes two elements instead of moving them all (a long dead time makes nu
    // large).
    std::vector<double> yh_, uh_;
    size_t ny_ = 0, nu_ = 0, ypos_ = 0, upos_ = 0;
    double y_ = 0.0;
    double T0_, dead_time_;
    int between_n_ = 0;
    std::unique_ptr<PlantInstance> plant_; // an FMU process's instance
};

} // namespace selftune::sim
