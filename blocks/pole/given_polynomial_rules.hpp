// Pole placement for a given characteristic polynomial D: A·P + B·Q = D and a set-point polynomial R.
#pragma once

#include <cmath>
#include <limits>
#include <numbers>

#include "pole_family.hpp"

namespace selftune {

namespace pole {

// The kind of set point, truncated toward zero: 1 step, 2 ramp, 3 sinusoid, 0 for anything else.
// The range is checked first, since truncating NaN or a huge double has no defined result.
inline int set_point_kind(double kind) {
    return (kind >= 1.0 && kind < 4.0) ? static_cast<int>(kind) : 0;
}

// Spectral factor of kappa·A·A* + B·B* = mu·D·D*, with D = 1 + d1 z^-1 + d2 z^-2 stable.
struct SpectralFactor {
    double mu, d1, d2;
};
SpectralFactor spectral_factor(double a1, double b1, double a2, double b2, double kappa);

// Second-order design: writes r0, r1, q0, q1, p0, p1 for D = d0 + d1 z^-1 + d2 z^-2 + d3 z^-3.
// P and Q solve A·P + B·Q = D (p0 = d0, not normalised); R makes D - B·R divisible by the generating
// polynomial of the set point (1 - z^-1, (1 - z^-1)^2 or 1 - 2 cos(x) z^-1 + z^-2). Other kinds define no
// R: r0 and r1 are NaN, so that a missing set-point gain cannot pass for zero.
inline void pole2_design(double a1, double b1, double a2, double b2, double kind, double f1, double f2, double d0,
                         double d1, double d2, double d3, double* out) {
    const double b1_2 = b1 * b1, b2_2 = b2 * b2;
    // Delta = -(b2^2 - a1 b1 b2 + a2 b1^2), the determinant of the equations for p1, q0, q1.
    const double delta = a1 * b1 * b2 - b2_2 - a2 * b1_2;
    const double p1 = (d0 * a1 * b2_2 - d0 * a2 * b1 * b2 - d1 * b2_2 + d2 * b1 * b2 - d3 * b1_2) / delta;
    const double q0 = -(d0 * (a1 * a1) * b2 - d0 * a1 * a2 * b1 - d0 * a2 * b2 - d1 * a1 * b2 + d1 * a2 * b1 +
                        d2 * b2 - d3 * b1) /
                      delta;
    const double q1 =
        -(d0 * a1 * a2 * b2 - d0 * (a2 * a2) * b1 - d1 * a2 * b2 + d2 * a2 * b1 + d3 * b2 - d3 * a1 * b1) / delta;

    double r0 = std::numeric_limits<double>::quiet_NaN();
    double r1 = std::numeric_limits<double>::quiet_NaN();
    switch (set_point_kind(kind)) {
    case 1: // step: R = D(1)/B(1)
        r0 = (d0 + d1 + d2 + d3) / (b1 + b2);
        r1 = 0.0;
        break;
    case 2: { // ramp
        const double B1 = b1 + b2;
        r0 = ((2.0 * d1 + 3.0 * d0 + d2) * b2 + (2.0 * d0 + d1) * b1 - d3 * b1) / (B1 * B1);
        r1 = -(d0 * b1 + 2.0 * d0 * b2 + d1 * b2 - d2 * b1 - 2.0 * d3 * b1 - d3 * b2) / (B1 * B1);
        break;
    }
    case 3: { // sinusoid of x radians per sample: R(e^-jx) = D(e^-jx)/B(e^-jx), M = |B(e^-jx)|^2
        const double x = 2.0 * std::numbers::pi * f1 * f2;
        const double C1 = std::cos(x);
        const double C2 = std::cos(2.0 * x);
        const double K = 2.0 * C1 * b1 + b2;
        const double M = K * b2 + b1_2;
        r0 = ((2.0 * d0 * C2 + 2.0 * d1 * C1 + d2 + d0) * b2 + (2.0 * d0 * C1 + d1) * b1 - d3 * b1) / M;
        r1 = (K * d3 - (2.0 * d0 * C1 * b2 + d0 * b1 + d1 * b2) + d2 * b1) / M;
        break;
    }
    default: break;
    }
    out[0] = r0;
    out[1] = r1;
    out[2] = q0;
    out[3] = q1;
    out[4] = d0;
    out[5] = p1;
}

} // namespace pole
} // namespace selftune
