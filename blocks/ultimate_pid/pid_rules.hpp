// The Ziegler–Nichols PID discretised three ways (backward, forward, trapezoidal integral), shared by the
// second- and third-order blocks of each pair.
#pragma once

#include "ultimate_pid_family.hpp"

namespace selftune::ultimate_pid {

// The incremental PID with the integral by backward rectangles over the denominator 1 - z^-1, from any
// KP, TI, TD: q0 = KP + KP*T0/TI + KP*TD/T0, q1 = -(KP + 2*KP*TD/T0), q2 = KP*TD/T0.
inline void backward_pid(double KP, double TI, double TD, double T0, double* q) {
    const double h = T0 / TI;
    const double g = TD / T0;
    q[0] = (h + g + 1.0) * KP;
    q[1] = -(((TD + TD) / T0 + 1.0) * KP);
    q[2] = g * KP;
}

// Integral by backward rectangles: KP*[1 + (T0/TI)/(1 - z^-1) + (TD/T0)(1 - z^-1)].
inline void rule_back(const Point& p, double* out) {
    backward_pid(p.Ku * kZnKp, kZnTi * p.Tu, kZnTd * p.Tu, p.T0, out);
    out[3] = -1.0;
    out[4] = 0.0;
}

// Integral by forward rectangles: KP*[1 + (T0/TI) z^-1/(1 - z^-1) + (TD/T0)(1 - z^-1)].
inline void rule_fore(const Point& p, double* out) {
    const double KP = p.Ku * kZnKp;
    const double h = p.T0 / (kZnTi * p.Tu);
    const double g = (kZnTd * p.Tu) / p.T0;
    const double TD = kZnTd * p.Tu;
    out[0] = (g + 1.0) * KP;
    out[1] = -(((1.0 - h) + (TD + TD) / p.T0) * KP);
    out[2] = g * KP;
    out[3] = -1.0;
    out[4] = 0.0;
}

// Integral by trapezoids: KP*[1 + (T0/(2 TI))(1 + z^-1)/(1 - z^-1) + (TD/T0)(1 - z^-1)].
inline void rule_bilin(const Point& p, double* out) {
    const double KP = p.Ku * kZnKp;
    const double TI = kZnTi * p.Tu;
    const double h2 = p.T0 / (TI + TI); // T0/(2 TI), equal to T0/Tu
    const double g = (kZnTd * p.Tu) / p.T0;
    const double TD = kZnTd * p.Tu;
    out[0] = (g + h2 + 1.0) * KP;
    out[1] = -(((TD + TD) / p.T0 + (1.0 - h2)) * KP);
    out[2] = g * KP;
    out[3] = -1.0;
    out[4] = 0.0;
}

} // namespace selftune::ultimate_pid
