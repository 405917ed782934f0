// pole2_k_v2: PID-structure pole placement for a pole position alpha +- j beta, error-driven law.
#include "pid_placement_rules.hpp"
#include "tuning_defaults.hpp"

namespace selftune {

// Solves g, q0 and q1 directly from h1..h4 over Den, so unlike pole2_k_v1 it tolerates a2 = 0 or
// b1 = 0; b2 = 0 spoils q2 alone while Den is non-zero.
void pole2_k_v2_design(const double* in, double* out, Params) {
    const double a1 = in[0], b1 = in[1], a2 = in[2], b2 = in[3];
    // Both are plain doubles, so the order matters: beta comes before alpha, as on the port.
    const pole::PositionTarget h = pole::position_target(a1, a2, in[4], in[5]);
    const double Den = pole::design_denominator(a1, b1, a2, b2);
    const double b1b1 = b1 * b1, b2b2 = b2 * b2;
    // With b1 = 0 this reduces to h1, as the z^-1 equation b1 q0 + g = h1 requires.
    const double g =
        (((h.h4 * (b1b1 * b1) - (h.h3 * b1b1) * b2) + (h.h2 * b1) * b2b2) - h.h1 * (b2b2 * b2)) / Den;
    const double q0 =
        (((a1 * b2 - a2 * b1) * (b1 + b2)) * h.h1 - (h.h4 * b1b1 - (h.h3 * b1 - (h.h2 + h.h1) * b2) * b2)) / Den;
    const double q1 = -(((h.h1 * b2b2 + h.h4 * b1b1) - ((h.h3 + h.h2) * b1) * b2) * a1 +
                        ((((h.h2 * b1 - h.h1 * b2) * a2) - h.h4 * b1) + h.h3 * b2) * (b1 + b2)) /
                      Den;
    // q2 from the z^-4 equation b2 q2 - a2 g = h4.
    const double q2 = (g * a2 + h.h4) / b2;
    out[0] = q0;
    out[1] = q1;
    out[2] = q2;
    // Expanding (1 - z^-1)(1 + g z^-1) keeps 1 + p1 + p2 = 0, the integrator: g = 0.2 gives -0.8
    // and -0.2.
    out[3] = g - 1.0;
    out[4] = -g;
}

extern const BlockDescriptor pole2_k_v2_block = family_block(pole::kFamily, {
    .name = "pole2_k_v2",
    .summary = "PID pole placement for poles alpha +- j beta and a double pole alpha, P u = Q e",
    .inputs = pole::kPosition,
    .outputs = laws::kCoefLayout,
    .ports = PortForm::Width,
    .design = pole2_k_v2_design,
    .defaults = tuning::kPosition,
});

} // namespace selftune
