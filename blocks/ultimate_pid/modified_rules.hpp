// Takahashi's sample-period modification of the ultimate-gain rules, and the plain Ziegler–Nichols
// parameters, shared by the second- and third-order blocks of each pair.
#pragma once

#include "pid_rules.hpp"

namespace selftune::ultimate_pid {

// Gains per sample KP = 0.6 Ku (1 - T0/Tu), KI = 1.2 Ku T0/Tu, KD = 3 Ku Tu/(40 T0), formed through TD and
// TI, in set-point form: the set point enters through the integral term r0 = KI alone, proportional and
// derivative act on the process output.
inline void rule_kmod(const Point& p, double* out) {
    const double KP = ((1.0 - p.T0 / p.Tu) * p.Ku) * 0.6;
    const double TD = ((p.Ku * p.Tu) * 3.0) / (KP * 40.0);
    const double TI = (KP * p.Tu) / (p.Ku * 1.2);
    out[0] = (KP * p.T0) / TI;
    backward_pid(KP, TI, TD, p.T0, out + 1);
    out[4] = -1.0;
    out[5] = 0.0;
}

// The continuous parameters KP, TI, TD for a law that discretises them itself.
inline void rule_params(const Point& p, double* out) {
    out[0] = p.Ku * kZnKp;
    out[1] = p.Tu * kZnTi;
    out[2] = p.Tu * kZnTd;
}

} // namespace selftune::ultimate_pid
