// fset2_b: one-step controller for a second-order model: the numerator is cancelled, y(k) = w(k-1).
#include "settle_family.hpp"

namespace selftune {

// P = B/(b1 z^-1), Q = (1 - A)/(b1 z^-1), r0 = 1/b1; each quotient formed on its own over b1.
void fset2_b_design(const double* in, double* out, Params) {
    const double a1 = in[0], b1 = in[1], a2 = in[2], b2 = in[3];
    out[0] = 1.0 / b1;
    out[1] = -(a1 / b1);
    out[2] = -(a2 / b1);
    out[3] = 0.0;
    out[4] = b2 / b1;
    out[5] = 0.0;
}

extern const BlockDescriptor fset2_b_block = family_block(settle::kFamily, {
    .name = "fset2_b",
    .summary = "One-step design cancelling B, y(k) = w(k-1), second order",
    .inputs = settle::kModel2,
    .ports = PortForm::Width,
    .design = fset2_b_design,
});

} // namespace selftune
