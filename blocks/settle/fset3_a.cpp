// fset3_a: dead-beat controller for a third-order model, all closed-loop poles at the origin.
#include "settle_family.hpp"

namespace selftune {

// Solves A (1 + p1 z^-1 + p2 z^-2) + B (q0 + q1 z^-1 + q2 z^-2) = 1 by Cramer's rule: each expanded
// numerator over the resultant Delta3. H is the factor that p2 and q2 share (a3 p2 + b3 q2 = 0).
void fset3_a_design(const double* in, double* out, Params) {
    const double a1 = in[0], b1 = in[1], a2 = in[2], b2 = in[3], a3 = in[4], b3 = in[5];
    const double a1_2 = a1 * a1, a2_2 = a2 * a2, a3_2 = a3 * a3;
    const double a1_3 = a1_2 * a1, a2_3 = a2_2 * a2;
    const double b1_2 = b1 * b1, b2_2 = b2 * b2, b3_2 = b3 * b3;
    const double b2_3 = b2_2 * b2, b3_3 = b3_2 * b3;
    const double Delta3 = resultant3(a1, b1, a2, b2, a3, b3);
    const double H = a1_2 * b3_2 - a2 * b3_2 + a3 * b2 * b3 - a1 * a2 * b2 * b3 - 2.0 * a1 * a3 * b1 * b3 +
                     a1 * a3 * b2_2 + a2_2 * b1 * b3 - a2 * a3 * b1 * b2 + a3_2 * b1_2;
    const double Np1 = -a1 * b3_3 + a3 * b1 * b3_2 + a1_2 * b2 * b3_2 - a1 * a2 * b2_2 * b3 -
                       2.0 * a1 * a3 * b1 * b2 * b3 + a1 * a3 * b2_3 + a2_2 * b1 * b2 * b3 - a2 * a3 * b1 * b2_2 +
                       a3_2 * b1_2 * b2;
    const double Nq0 = -a3 * b3_2 + 2.0 * a1 * a2 * b3_2 - a1 * a3 * b2 * b3 - a2_2 * b2 * b3 + a2 * a3 * b2_2 -
                       a3_2 * b1 * b2 - a1_3 * b3_2 + a1_2 * a2 * b2 * b3 + 2.0 * a1_2 * a3 * b1 * b3 -
                       a1_2 * a3 * b2_2 - a1 * a2_2 * b1 * b3 + a1 * a2 * a3 * b1 * b2 - a1 * a3_2 * b1_2;
    const double Nq1 = a1 * a3 * b3_2 + a2_2 * b3_2 - 2.0 * a2 * a3 * b2 * b3 - a3_2 * b1 * b3 + a3_2 * b2_2 -
                       a1_2 * a2 * b3_2 + a1 * a2_2 * b2 * b3 + 2.0 * a1 * a2 * a3 * b1 * b3 - a1 * a2 * a3 * b2_2 -
                       a2_3 * b1 * b3 + a2_2 * a3 * b1 * b2 - a2 * a3_2 * b1_2;
    out[0] = 1.0 / (b1 + b2 + b3);
    out[1] = Nq0 / Delta3;
    out[2] = Nq1 / Delta3;
    out[3] = -(a3 * H) / Delta3;
    out[4] = Np1 / Delta3;
    out[5] = (b3 * H) / Delta3;
}

extern const BlockDescriptor fset3_a_block = family_block(settle::kFamily, {
    .name = "fset3_a",
    .summary = "Dead-beat design, A P + B Q = 1, r0 = 1/B(1), third order",
    .inputs = settle::kModel3,
    .ports = PortForm::DimensionsInherited,
    .design = fset3_a_design,
});

} // namespace selftune
