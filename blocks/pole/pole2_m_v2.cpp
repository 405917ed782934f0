// pole2_m_v2: PID-structure pole placement for a pole position alpha +- j beta, set point through r0.
#include "pid_placement_rules.hpp"
#include "tuning_defaults.hpp"

namespace selftune {

void pole2_m_v2_design(const double* in, double* out, Params) {
    const double a1 = in[0], b1 = in[1], a2 = in[2], b2 = in[3];
    const double beta = in[4], alpha = in[5];
    const pole::PositionTarget h = pole::position_target(a1, a2, beta, alpha);
    // -h3, formed from the pole position directly.
    const double h3n = (4.0 * ((alpha * alpha) * alpha) + (2.0 * alpha) * (beta * beta)) - a2;
    const double Den = pole::design_denominator(a1, b1, a2, b2);
    // r0 = D(1)/B(1): the static gain that makes the loop track a constant set point.
    const double r0 = (((h.h2 + h.h1) - h3n) + h.h4) / (b1 + b2);
    const double v = (h.h4 + h.h2) - h3n;
    const double s = -(((b1 + b2) * (b2 * (h3n - h.h4) + b1 * h.h4) + (b1 * a2) * (b2 * h.h1 - b1 * v)) +
                       (a1 * b2) * (b1 * v - b2 * h.h1)) /
                     Den;
    const double q2 = (b2 * (b1 * ((a2 * h.h2 + a1 * h.h4) - h.h4) - b2 * (h.h4 + a2 * h.h1)) +
                       (b1 * b1) * ((a1 * h.h4 + a2 * h3n) - a2 * h.h4)) /
                      Den;
    const double g = (b1 * (b2 * (b2 * h.h2 + b1 * h3n) + (b1 * b1) * h.h4) - ((b2 * b2) * b2) * h.h1) / Den;
    out[0] = r0;
    out[1] = r0 + s;
    out[2] = -(s + q2);
    out[3] = q2;
    out[4] = g - 1.0;
    out[5] = -g;
}

extern const BlockDescriptor pole2_m_v2_block = family_block(pole::kFamily, {
    .name = "pole2_m_v2",
    .summary = "PID pole placement for poles alpha +- j beta and a double pole alpha, P u = r0 w - Q y",
    .inputs = pole::kPosition,
    .outputs = laws::kThreePolyLayout,
    .ports = PortForm::DimensionsInherited,
    .design = pole2_m_v2_design,
    .defaults = tuning::kPosition,
});

} // namespace selftune
