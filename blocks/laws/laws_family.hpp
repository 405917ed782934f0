// The control laws' family: the input port of each fixed-order law, the coefficient layout inside it that a
// synthesis block writes, the sample-period parameter and what every law shares.
#pragma once

#include "family_block.hpp"

namespace selftune::laws {

// Each law's input port in order. The coefficients sit between the signals; the layouts below point into
// these arrays, so a synthesis block's output names are the law's own input names.
inline constexpr const char* kCoefInputs[] = {"e", "q0", "q1", "q2", "p1", "p2", "u_prev"};
inline constexpr const char* kThreePolyInputs[] = {"w", "y", "r0", "q0", "q1", "q2", "p1", "p2", "u_prev"};
inline constexpr const char* kFourInputs[] = {"e", "q0", "q1", "q2", "q3", "q4", "u_prev"};
inline constexpr const char* kParamsInputs[] = {"w", "y", "KP", "TI", "TD"};

// law_coef, error form: Q = q0 + q1 z^-1 + q2 z^-2 and P = 1 + p1 z^-1 + p2 z^-2.
inline constexpr PortLayout kCoefLayout{5, kCoefInputs + 1};
// law_threepoly, set point through r0: r0, then Q and P as above.
inline constexpr PortLayout kThreePolyLayout{6, kThreePolyInputs + 2};
// law_four, the four-point derivative PID: q0..q4.
inline constexpr PortLayout kFourLayout{5, kFourInputs + 1};
// law_params: the continuous PID parameters KP, TI, TD.
inline constexpr PortLayout kParamsLayout{3, kParamsInputs + 2};

// The loop signals among the inputs: the error form, the two-degree-of-freedom form, and law_params (which
// keeps its own past output in its states).
inline constexpr const char* kErrorSignalNames[] = {"e", "u_prev"};
inline constexpr const char* kTwoDofSignalNames[] = {"w", "y", "u_prev"};
inline constexpr const char* kParamsSignalNames[] = {"w", "y"};
inline constexpr PortLayout kErrorSignals{2, kErrorSignalNames};
inline constexpr PortLayout kTwoDofSignals{3, kTwoDofSignalNames};
inline constexpr PortLayout kParamsSignals{2, kParamsSignalNames};

inline constexpr const char* kOutputNames[] = {"u"};
inline constexpr ParamInfo kT0Only[] = {{.name = "T0", .kind = ParamKind::SamplePeriod, .meaning = "sample period in seconds"}};

inline constexpr PortLayout kOutput{1, kOutputNames};

// What every law shares: one output u, the sample period from parameter 0, no options, a pending error
// looked at, and its states declared after the ports.
inline constexpr FamilyTraits kFamily{
    .family = Family::Laws,
    .options = 0,
    .inherited_sample_time = false,
    .quirks = {.checks_pending_error = true, .states_after_ports = true},
    .outputs = kOutput,
};

// n coefficients copied into a polynomial of the law's form.
constexpr void copy_coefficients(const double* from, int n, double* to) {
    for (int i = 0; i < n; ++i) to[i] = from[i];
}

// c = a b for polynomials of na and nb coefficients, each c[k] summed over a's terms in ascending order.
constexpr void multiply(const double* a, int na, const double* b, int nb, double* c) {
    for (int k = 0; k < na + nb - 1; ++k) c[k] = 0.0;
    for (int i = 0; i < na; ++i)
        for (int j = 0; j < nb; ++j) c[i + j] += a[i] * b[j];
}

} // namespace selftune::laws
