// The plant side's setup: the process, the noise stream, the true model, the recorded load.
#include "loop/plant_side.hpp"

#include <cmath>
#include <numbers>

#include "loop/setpoint.hpp"

namespace selftune::sim {

double Gaussian::operator()() {
    if (has_spare_) {
        has_spare_ = false;
        return spare_;
    }
    // Uniform numbers in (0, 1] from the top 53 bits.
    const double u1 = (static_cast<double>(rng_() >> 11) + 1.0) * 0x1.0p-53;
    const double u2 = static_cast<double>(rng_() >> 11) * 0x1.0p-53;
    const double r = std::sqrt(-2.0 * std::log(u1));
    const double a = 2.0 * std::numbers::pi * u2;
    spare_ = r * std::sin(a);
    has_spare_ = true;
    return r * std::cos(a);
}

PlantSide::PlantSide(const Scenario& s, int order) : s_(s), process_(s.process, s.T0), noise_(s.seed), order_(order) {
    model_seen_ = process_.model_index();
    // A plant of its own (an FMU) has no model the simulator knows.
    if (!process_.is_plant()) truth_ = interleaved(process_.model(), order_);
    // The output between the samples only for a plot that draws it.
    if (s.output.plot && s.output.plot_between > 1 && process_.enable_between(s.output.plot_between))
        between_.resize(static_cast<size_t>(s.output.plot_between));
    if (s.process.load_recorded) recorded_load_.emplace(held_signal(*s.process.load_recorded));
}

void PlantSide::update_truth() {
    model_seen_ = process_.model_index();
    truth_ = interleaved(process_.model(), order_);
}

} // namespace selftune::sim
