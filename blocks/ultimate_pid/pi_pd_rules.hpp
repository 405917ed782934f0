// The two-term ultimate-gain controllers, shared by the second- and third-order blocks of each pair: a PI
// with the Ziegler–Nichols PID constants and a trapezoidal integral, and a PD whose derivative acts on the
// process output only.
#pragma once

#include "ultimate_pid_family.hpp"

namespace selftune::ultimate_pid {

// PD constants of the ultimate-gain rule (not the PID's 0.6 and 0.125).
inline constexpr double kPdKp = 0.4;
inline constexpr double kPdTd = 0.05;

// KP*[1 + (T0/(2 TI))(1 + z^-1)/(1 - z^-1)] in error form; 2 TI = Tu, so h is the integral gain per
// sample over 2 KP.
inline void rule_integ(const Point& p, double* out) {
    const double KP = kZnKp * p.Ku;
    const double TI = kZnTi * p.Tu;
    const double h = p.T0 / (TI + TI);
    out[0] = (h + 1.0) * KP;
    out[1] = -((1.0 - h) * KP);
    out[2] = 0.0;
    out[3] = -1.0;
    out[4] = 0.0;
}

// u = KP (w - y) - KP (TD/T0)(y(k) - y(k-1)) in set-point form: no derivative kick on a set-point step,
// and no integral action (p1 = 0).
inline void rule_deriv(const Point& p, double* out) {
    const double KP = kPdKp * p.Ku;
    const double g = (p.Tu * kPdTd) / p.T0; // TD/T0
    out[0] = KP;
    out[1] = (g + 1.0) * KP;
    out[2] = -(g * KP);
    out[3] = 0.0;
    out[4] = 0.0;
    out[5] = 0.0;
}

} // namespace selftune::ultimate_pid
