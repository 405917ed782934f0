// Ziegler–Nichols PID with a tamed derivative, shared by the second- and third-order blocks of each pair:
// a first-order derivative filter with the whole controller discretised by the bilinear transformation,
// or a four-point central difference with the integral by backward rectangles.
#pragma once

#include "ultimate_pid_family.hpp"

namespace selftune::ultimate_pid {

// KP*[1 + 1/(TI s) + TD s/(1 + (TD/N) s)] with s = (2/T0)(1 - z^-1)/(1 + z^-1). The denominator
// 1 + p1 z^-1 + p2 z^-2 is (1 - z^-1)(1 + alpha z^-1), alpha = (1 - 2d)/(1 + 2d): the integrator and
// the discretised filter pole. N is the first tuning input.
inline void rule_filt(const Point& p, double* out) {
    const double N = p.tuning[0];
    const double KP = p.Ku * kZnKp;
    const double h = p.T0 / (kZnTi * p.Tu);           // T0/TI
    const double g = (kZnTd * p.Tu) / p.T0;           // TD/T0
    const double d = ((kZnTd * p.Tu) / N) / p.T0;     // Tf/T0
    const double m = (d + d) + 1.0;
    out[0] = ((((h * 0.5) * m + ((g + d) + (g + d))) + 1.0) * KP) / m;
    out[1] = ((h - (g + d) * 4.0) * KP) / m;
    out[2] = (((((2.0 - h) * d + (g + g)) + h * 0.5) - 1.0) * KP) / m;
    out[3] = (d * (-4.0)) / m;
    out[4] = ((d + d) - 1.0) / m;
}

// Velocity form with the derivative (e(k) + 3 e(k-1) - 3 e(k-2) - e(k-3))/(6 T0):
// u(k) - u(k-1) = KP*[(e(k) - e(k-1)) + (T0/TI) e(k) + (TD/(6 T0))(e(k) + 2 e(k-1) - 6 e(k-2) + 2 e(k-3) + e(k-4))].
// The law adds u(k-1) itself, so there is no denominator.
inline void rule_four(const Point& p, double* out) {
    const double KP = p.Ku * kZnKp;
    const double h = p.T0 / (kZnTi * p.Tu); // T0/TI
    const double TD = kZnTd * p.Tu;
    out[0] = ((h + TD / (p.T0 * 6.0)) + 1.0) * KP;
    out[1] = (TD / (p.T0 * 3.0) - 1.0) * KP;
    out[2] = (-(TD / p.T0)) * KP;
    out[3] = (TD / (p.T0 * 3.0)) * KP;
    out[4] = (TD / (p.T0 * 6.0)) * KP;
}

} // namespace selftune::ultimate_pid
