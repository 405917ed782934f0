// Robustness margins of a sampled loop: the loop transfer function L = B Q / (A P) of the controller's
// feedback part on the process, its gain and phase margins with their crossover frequencies, and the peaks
// of the sensitivity 1/(1 + L) and of the complementary sensitivity L/(1 + L) over the unit circle.
#pragma once

#include <cmath>

#include "results/design_health.hpp"

namespace selftune::sim {

struct Margins {
    bool available = false;     // the polynomials were finite and the loop not degenerate (A P + B Q not 0)
    // The smallest factor on the loop gain that puts L on -1 at a phase crossover (arg L = -180°), taken at
    // the crossover where it is nearest to 1 (the most critical one): below 1 the loop is unstable there.
    // Infinite when the phase never crosses -180°.
    double gain_margin = INFINITY;
    double phase_crossover = NAN; // rad/s
    // 180° + arg L at a gain crossover (|L| = 1), in degrees within (-180, 180], at the crossover where it
    // is smallest in size. Infinite when |L| never crosses 1.
    double phase_margin = INFINITY;
    double gain_crossover = NAN;  // rad/s
    double ms = NAN, mt = NAN;    // max |1/(1 + L)| and max |L/(1 + L)| over 0 <= ω <= π/T0
    double ms_frequency = NAN, mt_frequency = NAN;
    // The smallest such factor over all phase crossovers and its frequency: for L = G alone, the ultimate
    // gain Ku of a proportional controller and 2π/Tu.
    double smallest_gain_margin = INFINITY;
    double smallest_gain_margin_frequency = NAN;
    double gain_margin_db() const { return 20.0 * std::log10(gain_margin); }
};

// The margins of the loop of process A y = B u under the law's feedback part P u = -Q y, at sample period
// T0. The frequency response is evaluated on a grid of 4096 intervals of 0 .. π/T0, each crossing and
// peak refined to double precision by bisection and golden-section search.
Margins loop_margins(const Polynomial& A, const Polynomial& B, const LawPolynomials& law, double T0);

} // namespace selftune::sim
