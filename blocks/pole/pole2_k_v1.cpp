// pole2_k_v1: PID-structure pole placement for a damping ratio and natural frequency, error-driven law.
#include "pid_placement_rules.hpp"
#include "tuning_defaults.hpp"

namespace selftune {

void pole2_k_v1_design(const double* in, double* out, Params) {
    const double a1 = in[0], b1 = in[1], a2 = in[2], b2 = in[3];
    const pole::DampingTarget D = pole::damping_target(in[4], in[5], in[6]);
    const double Den = pole::design_denominator(a1, b1, a2, b2);
    const double Nq = ((D.d2 * b1 - D.d1 * b2) - b2) * b2 + (a1 * b2 - a2 * b1) * (b1 + b2);
    const double q2 = (a2 * Nq) / Den;
    // g follows from the z^-4 equation b2 q2 - a2 g = 0, so this form needs a2 and b2 non-zero.
    const double g = (q2 * b2) / a2;
    const double q0 = (((D.d1 + 1.0) - a1) - g) * (1.0 / b1);
    const double q1 = a2 / b2 - ((b1 / b2 - a1 / a2) + 1.0) * q2;
    out[0] = q0;
    out[1] = q1;
    out[2] = q2;
    out[3] = g - 1.0;
    out[4] = -g;
}

extern const BlockDescriptor pole2_k_v1_block = family_block(pole::kFamily, {
    .name = "pole2_k_v1",
    .summary = "PID pole placement for damping ratio xi and frequency omega, P u = Q e",
    .inputs = pole::kDamping,
    .outputs = laws::kCoefLayout,
    .ports = PortForm::Width,
    .design = pole2_k_v1_design,
    .defaults = tuning::kDamping,
});

} // namespace selftune
