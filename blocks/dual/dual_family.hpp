// Two-degree-of-freedom pole placement with integral action: the desired polynomial both blocks share,
// their design routines and the descriptor they are declared with.
#pragma once

#include <cmath>

#include "descriptor.hpp"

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

inline constexpr const char* kInputs2[] = {"a1", "b1", "a2", "b2", "T0", "xi", "omega"};
inline constexpr const char* kOutputs2[] = {"r0", "q0", "q1", "q2", "p0", "p1", "p2"};
inline constexpr const char* kInputs3[] = {"a1", "b1", "a2", "b2", "a3", "b3", "T0", "xi", "omega"};
inline constexpr const char* kOutputs3[] = {"r0", "q0", "q1", "q2", "q3", "p0", "p1", "p2", "p3"};

// Both blocks: as wide out as in, typed double ports, and they answer the port negotiation.
constexpr BlockDescriptor block(const char* name, const char* summary, int width, const char* const* inputs,
                                const char* const* outputs, DesignFn design) {
    BlockDescriptor d = synthesis_block(name, Family::DOF2, summary, width, width, PortForm::DimensionsDouble,
                                        0x20080002u, inputs, outputs, design);
    d.negotiates_ports = true;
    return d;
}

} // namespace dual
} // namespace selftune
