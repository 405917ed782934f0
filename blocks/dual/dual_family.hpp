// The two-degree-of-freedom family, pole placement with integral action: the desired polynomial both
// blocks share, their design routines and what both declare.
#pragma once

#include <cmath>

#include "family_block.hpp"
#include "laws/law_ahead.hpp"

namespace selftune {

// in: a1, b1, a2, b2, T0, xi, omega. out: r0, q0, q1, q2, p0, p1, p2.
void pole2_dual_design(const double* in, double* out, Params p);
// in: a1, b1, a2, b2, a3, b3, T0, xi, omega. out: r0, q0, q1, q2, q3, p0, p1, p2, p3.
void pole3_dual_design(const double* in, double* out, Params p);

namespace dual {

// D = 1 + d1 z^-1 + d2 z^-2, the sampled image of s^2 + 2 xi omega s + omega^2: its roots are exp(s T0).
struct Desired {
    double d1;
    double d2;
};

inline Desired desired(double T0, double xi, double omega) {
    Desired d;
    d.d2 = std::exp(T0 * (omega * (xi * -2.0)));
    double c;
    if (xi <= 1.0) {
        // Damped (or critically damped) poles: the real part of the pole pair in z.
        c = std::cos((std::sqrt(1.0 - xi * xi) * omega) * T0);
    } else {
        // Two real poles: the hyperbolic cosine, written out so both branches agree at xi = 1.
        const double v = (std::sqrt(xi * xi - 1.0) * omega) * T0;
        c = (std::exp(v) + std::exp(-v)) * 0.5;
    }
    d.d1 = (std::exp(-((omega * xi) * T0)) * -2.0) * c;
    return d;
}

inline constexpr const char* kInputs2Names[] = {"a1", "b1", "a2", "b2", "T0", "xi", "omega"};
inline constexpr const char* kInputs3Names[] = {"a1", "b1", "a2", "b2", "a3", "b3", "T0", "xi", "omega"};
inline constexpr PortLayout kInputs2{7, kInputs2Names};
inline constexpr PortLayout kInputs3{9, kInputs3Names};
static_assert(kInputs2.width == laws::kAheadR0Q2P2.width && kInputs3.width == laws::kAheadR0Q3P3.width,
              "a two-degree-of-freedom block is as wide out as in");

// Both blocks: as wide out as in, typed double ports (each declares PortForm::DimensionsDouble), and they
// answer the port negotiation.
inline constexpr FamilyTraits kFamily{.family = Family::Dual, .options = kNegotiatingOptions, .negotiates_ports = true};

} // namespace dual
} // namespace selftune
