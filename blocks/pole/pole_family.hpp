// The pole-placement family: every block's design function, and the dialog count nD with the input width
// it sets for the blocks that read D from the port.
#pragma once

#include "descriptor.hpp"

namespace selftune {

// in: a1, b1, a2, b2, T0, xi, omega; out: q0, q1, q2, p1, p2.
void pole2_k_v1_design(const double* in, double* out, Params p);
// in: a1, b1, a2, b2, T0, xi, omega; out: r0, q0, q1, q2, p1, p2.
void pole2_m_v1_design(const double* in, double* out, Params p);
// in: a1, b1, a2, b2, beta, alpha; out: q0, q1, q2, p1, p2.
void pole2_k_v2_design(const double* in, double* out, Params p);
// in: a1, b1, a2, b2, beta, alpha; out: r0, q0, q1, q2, p1, p2.
void pole2_m_v2_design(const double* in, double* out, Params p);
// in: a1, b1, a2, b2, kind, f1, f2, d0, d1..; out: r0, r1, q0, q1, p0, p1.
void pole2_r_design(const double* in, double* out, Params p);
// in: a1, b1, a2, b2, a3, b3, kind, f1, f2, d0, d1..; out: r0, r1, q0, q1, q2, p0, p1, p2.
void pole3_r_design(const double* in, double* out, Params p);
// in: a1, b1, a2, b2, kind, f1, f2, kappa; out: r0, r1, q0, q1, p0, p1.
void pole2_s_design(const double* in, double* out, Params p);

namespace pole {

// Largest nD accepted at sizing: keeps the port width far inside an int.
inline constexpr int kMaxDialogCount = 1 << 16;

// Number of optional coefficients of D read from the port: trunc(nD), at most `most`, never below 0.
inline int d_count(double nD, int most) {
    if (!(nD >= 1.0)) return 0;
    if (nD >= static_cast<double>(most)) return most;
    return static_cast<int>(nD);
}

// How nD and the fixed elements combine: trunc(nD) + fixed, or trunc(nD + fixed). The two differ only
// where nD + fixed rounds up to the next whole number.
enum class WidthRule { TruncateThenAdd, AddThenTruncate };

// The input width nD sets. A value sizing refuses (negative, NaN, too large) gives the nearest accepted
// width, so that no width is ever nonsense.
inline int nd_input_width(double nD, int fixed, WidthRule rule) {
    if (!(nD >= 0.0)) return fixed;
    if (nD >= kMaxDialogCount + 1.0) return kMaxDialogCount + fixed;
    return rule == WidthRule::TruncateThenAdd ? static_cast<int>(nD) + fixed
                                              : static_cast<int>(nD + static_cast<double>(fixed));
}

} // namespace pole
} // namespace selftune
