// How far the final estimate is from the true model in the figures an engineer reads: the worst error of
// a single parameter, the error of the static gain, and the error of the frequency response over the band
// that matters for the loop.
#pragma once

#include <cmath>
#include <cstddef>
#include <span>

namespace selftune::sim {

struct EstimateError {
    bool available = false;
    // max_i |θi - θi*| / |θi*|; a parameter whose true value is 0 is measured against the largest true
    // coefficient of its own polynomial (A or B).
    double worst_parameter = NAN;
    size_t worst_index = 0;
    // |K - K*| / |K*| with K = B(1)/A(1); NaN when K* is 0 or infinite (an integrator).
    double static_gain = NAN;
    // max |G(e^{jωT0}) / G*(e^{jωT0}) - 1| over 0 <= ω <= band: the multiplicative model error.
    double frequency_response = NAN;
    double band = NAN; // rad/s
    // The largest of the three: the figure the printed summary leads with.
    double headline() const {
        double h = NAN;
        for (double v : {worst_parameter, static_gain, frequency_response})
            if (std::isfinite(v) && !(v <= h)) h = v;
        return h;
    }
};

// The band ends at twice the gain crossover of the final loop with the true process (where the loop
// gain falls through 1, the model error decides stability and performance), at most at π/T0; without a
// crossover (NaN) it is 0 .. π/T0.
double estimate_band(double gain_crossover, double T0);

// The figures of `estimate` against `truth` (both interleaved a1 b1 a2 b2 [a3 b3]) over 0 .. band rad/s.
EstimateError estimate_error(std::span<const double> estimate, std::span<const double> truth, double T0, double band);

} // namespace selftune::sim
