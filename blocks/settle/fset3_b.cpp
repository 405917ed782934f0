// fset3_b: one-step controller for a third-order model: the numerator is cancelled, y(k) = w(k-1).
#include "settle_family.hpp"

namespace selftune {

// P = B/(b1 z^-1), Q = (1 - A)/(b1 z^-1), r0 = 1/b1; each quotient formed on its own over b1.
void fset3_b_design(const double* in, double* out, Params) {
    const double a1 = in[0], b1 = in[1], a2 = in[2], b2 = in[3], a3 = in[4], b3 = in[5];
    out[0] = 1.0 / b1;
    out[1] = -(a1 / b1);
    out[2] = -(a2 / b1);
    out[3] = -(a3 / b1);
    out[4] = b2 / b1;
    out[5] = b3 / b1;
}

extern const BlockDescriptor fset3_b_block = family_block(settle::kFamily, {
    .name = "fset3_b",
    .summary = "One-step design cancelling B, y(k) = w(k-1), third order",
    .inputs = settle::kModel3,
    .ports = PortForm::DimensionsInherited,
    .design = fset3_b_design,
});

} // namespace selftune
