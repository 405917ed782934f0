// fset2_a: dead-beat controller for a second-order model, all closed-loop poles at the origin.
#include "settle_family.hpp"

namespace selftune {

// Solves A (1 + p1 z^-1) + B (q0 + q1 z^-1) = 1 by Cramer's rule over the resultant Delta2; no
// division by b1 alone, so one extra sample of dead time (b1 = 0) still has a design.
void fset2_a_design(const double* in, double* out, Params) {
    const double a1 = in[0], b1 = in[1], a2 = in[2], b2 = in[3];
    const double Delta2 = resultant2(a1, b1, a2, b2);
    const double m = a1 * b2 - a2 * b1;
    out[0] = 1.0 / (b1 + b2);
    out[1] = (((a1 * a1) * b2 - (a1 * a2) * b1) - a2 * b2) / Delta2;
    out[2] = (a2 * m) / Delta2;
    out[3] = 0.0;
    out[4] = -(b2 * m) / Delta2;
    out[5] = 0.0;
}

extern const BlockDescriptor fset2_a_block = family_block(settle::kFamily, {
    .name = "fset2_a",
    .summary = "Dead-beat design, A P + B Q = 1, r0 = 1/B(1), second order",
    .inputs = settle::kModel2,
    .ports = PortForm::Width,
    .design = fset2_a_design,
});

} // namespace selftune
