// pole2_m_v1: PID-structure pole placement for a damping ratio and natural frequency, set point through r0.
#include "pid_placement_rules.hpp"
#include "tuning_defaults.hpp"

namespace selftune {

void pole2_m_v1_design(const double* in, double* out, Params) {
    const double a1 = in[0], b1 = in[1], a2 = in[2], b2 = in[3];
    const pole::DampingTarget D = pole::damping_target(in[4], in[5], in[6]);
    const double Den = pole::design_denominator(a1, b1, a2, b2);
    const double q2 =
        (a2 * ((((D.d2 - a2) * b1 + (b1 + b2) * a1) - (1.0 + D.d1) * b2) * b2 - a2 * (b1 * b1))) / Den;
    const double g = (q2 * b2) / a2;
    // s = q0 - r0 = -(q1 + q2): Q is written around its static gain r0 = Q(1).
    const double s = (b1 / b2 - a1 / a2) * q2 - a2 / b2;
    const double r0 = ((((1.0 + D.d1) - a1) - g) - s * b1) / b1;
    out[0] = r0;
    out[1] = r0 + s;
    out[2] = -(q2 + s);
    out[3] = q2;
    out[4] = g - 1.0;
    out[5] = -g;
}

extern const BlockDescriptor pole2_m_v1_block = family_block(pole::kFamily, {
    .name = "pole2_m_v1",
    .summary = "PID pole placement for damping ratio xi and frequency omega, P u = r0 w - Q y",
    .inputs = pole::kDamping,
    .outputs = laws::kThreePolyLayout,
    .ports = PortForm::Width,
    .design = pole2_m_v1_design,
    .defaults = tuning::kDamping,
});

} // namespace selftune
