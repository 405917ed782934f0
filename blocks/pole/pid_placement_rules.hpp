// PID-structure pole placement for a second-order model: the desired polynomials, the common denominator
// of the design equations, the design routines and the descriptor the four blocks share.
//
// The controller P = (1 - z^-1)(1 + g z^-1), Q = q0 + q1 z^-1 + q2 z^-2 makes A P + B Q equal to the
// desired D. Each block solves the four linear equations in its own closed form; those forms divide by
// different quantities, so a degenerate model gives each block its own pattern of NaN and infinity.
// Powers are formed by repeated multiplication (x^3 = (x x) x) and products are taken left to right.
#pragma once

#include <cmath>

#include "family_block.hpp"
#include "laws/laws_family.hpp"
#include "pole_family.hpp"

namespace selftune {

namespace pole {

// D = 1 + d1 z^-1 + d2 z^-2: the discrete image of s = -xi omega +- omega sqrt(xi^2 - 1), the two
// further closed-loop poles at the origin. Input [.., T0, xi, omega] from element 4 on.
struct DampingTarget {
    double d1;
    double d2;
};

inline DampingTarget damping_target(double T0, double xi, double omega) {
    const double E = std::exp(-((omega * xi) * T0));
    const double d2 = std::exp(((-2.0 * omega) * xi) * T0);
    // Overdamped poles are real (cosh); at xi = 1 the cosine of 0 gives the double real pole.
    const double c = xi > 1.0 ? std::cosh((omega * T0) * std::sqrt(xi * xi - 1.0))
                              : std::cos((omega * T0) * std::sqrt(1.0 - xi * xi));
    return {(-2.0 * E) * c, d2};
}

// Right-hand sides h1..h4 of the design equations for D = (1 - 2 alpha z^-1 + (alpha^2 + beta^2) z^-2)
// (1 - alpha z^-1)^2: the complex pair alpha +- j beta and the double real pole alpha.
struct PositionTarget {
    double h1; // d1 + 1 - a1
    double h2; // d2 + a1 - a2
    double h3; // d3 + a2
    double h4; // d4
};

inline PositionTarget position_target(double a1, double a2, double beta, double alpha) {
    const double aa = alpha * alpha;
    const double bb = beta * beta;
    return {(1.0 - a1) - 4.0 * alpha, ((6.0 * aa + bb) + a1) - a2, a2 - (2.0 * alpha) * (2.0 * aa + bb),
            aa * (aa + bb)};
}

// Den = (a1 b1 b2 - a2 b1^2 - b2^2)(b1 + b2) = -Delta2 B(1): zero when A and B share a root or the
// process has no static gain for the integrator to act on.
inline double design_denominator(double a1, double b1, double a2, double b2) {
    return (((a1 * b1) * b2 - a2 * (b1 * b1)) - b2 * b2) * (b1 + b2);
}

// How the desired poles are given on the port, after the model.
inline constexpr const char* kDampingInputs[] = {"a1", "b1", "a2", "b2", "T0", "xi", "omega"};
inline constexpr const char* kPositionInputs[] = {"a1", "b1", "a2", "b2", "beta", "alpha"};
inline constexpr PortLayout kDamping{7, kDampingInputs};   // damping ratio and natural frequency
inline constexpr PortLayout kPosition{6, kPositionInputs}; // pole position alpha +- j beta

// Every PID-placement block is a synthesis block of the same option word. Each writes the error form of
// law_coef (the k blocks) or the set-point form of law_threepoly (the m blocks).
inline constexpr FamilyTraits kFamily{.family = Family::Pole, .options = kSynthesisOptions};

} // namespace pole
} // namespace selftune
