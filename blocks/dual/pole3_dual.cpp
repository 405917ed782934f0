// pole3_dual: P u = r0 w - Q y with integral action placing the closed loop of a third-order model on D.
#include "dual_family.hpp"
#include "tuning_defaults.hpp"
#include "resultants.hpp"

namespace selftune {

// A (1 - z^-1)(1 + g1 z^-1 + g2 z^-2) + B (q0 + q1 z^-1 + q2 z^-2 + q3 z^-3) = D, coefficient by coefficient
// of z^-1 to z^-6, with c1..c4 the coefficients of A (1 - z^-1) after its leading 1:
//
//        g1   g2   q0   q1   q2   q3     right-hand side
//   z^-1  1    0   b1    0    0    0     rh1 = 1 + d1 - a1
//   z^-2 c1    1   b2   b1    0    0     rh2 = d2 + a1 - a2
//   z^-3 c2   c1   b3   b2   b1    0     rh3 = a2 - a3
//   z^-4 c3   c2    0   b3   b2   b1     rh4 = a3
//   z^-5 c4   c3    0    0   b3   b2     0
//   z^-6  0   c4    0    0    0   b3     0
//
// The determinant is B(1) Delta3. By Cramer's rule each unknown is the determinant with its column
// replaced by the right-hand sides, over B(1) Delta3; expanded along that column, the numerator is
// rh1 C1 + rh2 C2 + rh3 C3 + rh4 C4 with C_i the cofactors of the column's first four rows, which are
// polynomials in a1..a3, b1..b3 alone. Every cofactor vanishes when a3 = b3 = 0 (the last row is then
// zero), and each is grouped so that it evaluates to an exact zero there: a second-order model then
// gives 0 times an infinite reciprocal, NaN, in every coefficient but r0 and p0.
void pole3_dual_design(const double* in, double* out, Params) {
    const double a1 = in[0], b1 = in[1], a2 = in[2], b2 = in[3], a3 = in[4], b3 = in[5];
    const dual::Desired d = dual::desired(in[6], in[7], in[8]);

    const double B1 = (b1 + b2) + b3;
    // Resultant of A and B: zero when they share a root.
    const double Delta3 = resultant3(a1, b1, a2, b2, a3, b3);
    const double inv = (1.0 / B1) / Delta3;

    const double rh1 = (1.0 + d.d1) - a1;
    const double rh2 = (d.d2 + a1) - a2;
    const double rh3 = a2 - a3;
    const double rh4 = a3;

    // Cofactors of the q0 column in rows 2 to 4. They recur: in the g1 column times -b1, and
    // (together with m4) in the g2 column times b3 and in the q3 column times a3.
    const double m1 = (b3 * b3 * b3) + a1 * (-(b3 * b3) * (b2 + b3)) + a2 * (-b3 * (b1 * b3 - (b2 * b2) - b2 * b3)) +
                      a3 * (2.0 * b1 * b2 * b3 + b1 * (b3 * b3) - (b2 * b2 * b2) - (b2 * b2) * b3);
    const double m2 = (b3 * b3 * b3) + a1 * (b1 * (b3 * b3)) + a2 * (-b1 * b3 * (b2 + b3)) +
                      a3 * (-b1 * (b1 * b3 - (b2 * b2) - b2 * b3));
    const double m3 =
        -(b3 * b3) * (b1 + b2) + a1 * (b1 * (b3 * b3)) + a2 * ((b1 * b1) * b3) + a3 * (-(b1 * b1) * (b2 + b3));
    // Cofactor of the g2 column in row 4, over b3.
    const double m4 = b3 * (b1 * b2 - b1 * b3 + (b2 * b2)) + a1 * (-b1 * b3 * (b1 + b2)) + a2 * ((b1 * b1) * b3) +
                      a3 * (b1 * b1 * b1);
    // Cofactors of the g1 and the q0 column in row 1.
    const double G0 = (b3 * b3 * b3) * (b2 + b3) + a1 * ((b3 * b3) * (b1 * b3 - (b2 * b2) - b2 * b3)) +
                      a2 * (-b3 * (2.0 * b1 * b2 * b3 + b1 * (b3 * b3) - (b2 * b2 * b2) - (b2 * b2) * b3)) +
                      a3 * (-(b1 * b1) * (b3 * b3) + 3.0 * b1 * (b2 * b2) * b3 + 2.0 * b1 * b2 * (b3 * b3) -
                            (b2 * b2 * b2 * b2) - (b2 * b2 * b2) * b3);
    const double Q0 =
        (b3 * b3 * b3) +
        a1 * (-(b3 * b3) * (b2 + b3) + a1 * ((b3 * b3) * B1) + a2 * (-b2 * b3 * B1) +
              a3 * (-(2.0 * b1 * b3 - (b2 * b2)) * B1)) +
        a2 * (-b3 * (2.0 * b1 * b3 - (b2 * b2) + (b3 * b3)) + a2 * (b1 * b3 * B1) + a3 * (-b1 * b2 * B1)) +
        a3 * (3.0 * b1 * b2 * b3 + b1 * (b3 * b3) - (b2 * b2 * b2) + b2 * (b3 * b3) + a3 * ((b1 * b1) * B1));
    // Cofactors of the q1 column in rows 1 to 4.
    const double k10 = a1 * ((b3 * b3 * b3) + a1 * (-(b3 * b3) * (b2 + b3)) + a2 * (b3 * ((b2 + b3) * (b2 + b3))) +
                             a3 * (2.0 * b1 * b2 * b3 + b1 * (b3 * b3) - (b2 * b2 * b2) - (b2 * b2) * b3)) +
                       a2 * (a2 * (-b2 * b3 * B1) + a3 * ((b2 * b2) * B1)) +
                       a3 * (-(b3 * b3) * B1 + a3 * (-b1 * b2 * B1));
    const double k11 = a1 * ((b3 * b3 * b3) + a1 * (b1 * (b3 * b3)) + a2 * (-b1 * b3 * (b2 + b3)) +
                             a3 * (-b1 * (2.0 * b1 * b3 - (b2 * b2) + (b3 * b3)))) +
                       a2 * (-(b3 * b3) * B1 + a2 * (b1 * b3 * B1) + a3 * (-b1 * b2 * B1)) +
                       a3 * (b2 * b3 * B1 + a3 * ((b1 * b1) * B1));
    const double k12 = a1 * (-(b3 * b3) * (b1 + b2) + a1 * (b1 * (b3 * b3)) + a2 * (-b1 * b3 * (b2 + b3)) +
                             a3 * (-b1 * (b1 * b3 - (b2 * b2) - b2 * b3))) +
                       a2 * (b2 * b3 * B1) + a3 * ((b1 * b3 - (b2 * b2)) * B1);
    const double k13 =
        (b3 * b3) * B1 +
        a1 * (-(b3 * b3) * (b1 + b2) + a1 * (b1 * (b3 * b3)) + a2 * ((b1 * b1) * b3) + a3 * (-(b1 * b1) * (b2 + b3))) +
        a2 * (-b1 * b3 * B1) + a3 * (b1 * b2 * B1);
    // Cofactors of the q2 column in rows 1 to 4.
    const double k20 = a1 * (a2 * (-(b3 * b3) * (b2 + b3)) + a3 * ((b3 * b3) * B1)) +
                       a2 * ((b3 * b3 * b3) + a2 * (-b3 * (b1 * b3 - (b2 * b2) - b2 * b3)) +
                             a3 * ((b2 + b3) * (b1 * b3 - (b2 * b2) - b2 * b3))) +
                       a3 * (a3 * (-(b1 * b3 - (b2 * b2)) * B1));
    const double k21 = a1 * (a2 * (b1 * (b3 * b3))) +
                       a2 * ((b3 * b3 * b3) + a2 * (-b1 * b3 * (b2 + b3)) + a3 * (b1 * ((b2 + b3) * (b2 + b3)))) +
                       a3 * (-(b3 * b3) * B1 + a3 * (-b1 * b2 * B1));
    const double k22 = a1 * (a2 * (b1 * (b3 * b3)) + a3 * (-b1 * b3 * B1)) +
                       a2 * (-(b3 * b3) * (b1 + b2) + a2 * ((b1 * b1) * b3) + a3 * (-(b1 * b1) * (b2 + b3))) +
                       a3 * (b2 * b3 * B1 + a3 * ((b1 * b1) * B1));
    const double k23 =
        a1 * (a2 * (-b1 * b3 * (b1 + b2)) + a3 * (b1 * b2 * B1)) +
        a2 * (b3 * (b1 * b2 - b1 * b3 + (b2 * b2)) + a2 * ((b1 * b1) * b3) + a3 * (-(b1 * b1) * (b2 + b3))) +
        a3 * ((b1 * b3 - (b2 * b2)) * B1);

    // The part of the q0 numerator from rows 2 to 4; the g1 numerator has it times -b1.
    const double S = (rh2 * m1 + rh3 * m2) + rh4 * m3;
    // g2 = b3 M / (B(1) Delta3) and q3 = a3 M / (B(1) Delta3): the last equation, c4 g2 + b3 q3 = 0,
    // in a form that divides by nothing.
    const double M = ((rh1 * m1 + rh2 * m2) + rh3 * m3) + rh4 * m4;

    const double g1 = (rh1 * G0 - b1 * S) * inv;
    const double g2 = (b3 * M) * inv;
    const double q0 = (rh1 * Q0 + S) * inv;
    const double q1 = (((rh1 * k10 + rh2 * k11) + rh3 * k12) + rh4 * k13) * inv;
    const double q2 = (((rh1 * k20 + rh2 * k21) + rh3 * k22) + rh4 * k23) * inv;
    const double q3 = (a3 * M) * inv;

    // Static gain 1 from w to y: D(1)/B(1), taken from D and B directly.
    out[0] = ((d.d1 + 1.0) + d.d2) / B1;
    out[1] = q0;
    out[2] = q1;
    out[3] = q2;
    out[4] = q3;
    out[5] = 1.0;
    out[6] = g1 - 1.0;
    out[7] = g2 - g1;
    out[8] = -g2;
}

extern const BlockDescriptor pole3_dual_block = family_block(dual::kFamily, {
    .name = "pole3_dual",
    .summary = "Two-degree-of-freedom pole placement with integrator, third-order model, D from xi and omega",
    .inputs = dual::kInputs3,
    .outputs = laws::kAheadR0Q3P3,
    .ports = PortForm::DimensionsDouble,
    .design = pole3_dual_design,
    .defaults = tuning::kDamping,
});

} // namespace selftune
