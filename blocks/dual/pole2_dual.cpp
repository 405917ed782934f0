// pole2_dual: P u = r0 w - Q y with integral action placing the closed loop of a second-order model on D.
#include "dual_family.hpp"
#include "tuning_defaults.hpp"
#include "resultants.hpp"

namespace selftune {

// A (1 - z^-1)(1 + g z^-1) + B (q0 + q1 z^-1 + q2 z^-2) = D, four equations in g, q0, q1, q2 whose
// determinant is B(1) Delta2; solved in closed form, each numerator divided by B(1), then by Delta2.
void pole2_dual_design(const double* in, double* out, Params) {
    const double a1 = in[0], b1 = in[1], a2 = in[2], b2 = in[3];
    const dual::Desired d = dual::desired(in[4], in[5], in[6]);

    const double B1 = b1 + b2;
    // Resultant of A and B: zero when they share a root.
    const double Delta2 = resultant2(a1, b1, a2, b2);
    // Right-hand sides: the coefficients of D - A (1 - z^-1) after the leading 1.
    const double rh1 = (1.0 + d.d1) - a1;
    const double rh2 = (d.d2 + a1) - a2;
    const double rh3 = a2;
    // Shared factor of g and q2: from the last equation, b2 q2 = a2 g.
    const double Ng = ((rh1 * (b2 * b2)) - ((rh2 * b1) * b2)) + (rh3 * (b1 * b1));

    const double g = ((b2 * Ng) / B1) / Delta2;
    const double q0 =
        ((((rh1 * (Delta2 + (b2 * ((a2 * b1) - (a1 * b2))))) + (rh2 * (b2 * b2))) - ((rh3 * b1) * b2)) / B1) / Delta2;
    const double q1 = (((((rh1 * b2) * (((a1 * b2) - (a2 * b1)) - (a2 * b2))) +
                         ((rh2 * b1) * (((a2 * b1) + (a2 * b2)) - (a1 * b2)))) +
                        ((rh3 * b2) * ((b1 + b2) - (a1 * b1)))) /
                       B1) /
                      Delta2;
    const double q2 = ((a2 * Ng) / B1) / Delta2;

    // Static gain 1 from w to y: D(1)/B(1), taken from D and B directly.
    out[0] = ((d.d1 + 1.0) + d.d2) / B1;
    out[1] = q0;
    out[2] = q1;
    out[3] = q2;
    out[4] = 1.0;
    out[5] = g - 1.0;
    out[6] = -g;
}

extern const BlockDescriptor pole2_dual_block = family_block(dual::kFamily, {
    .name = "pole2_dual",
    .summary = "Two-degree-of-freedom pole placement with integrator, second-order model, D from xi and omega",
    .inputs = dual::kInputs2,
    .outputs = laws::kAheadR0Q2P2,
    .ports = PortForm::DimensionsDouble,
    .design = pole2_dual_design,
    .defaults = tuning::kDamping,
});

} // namespace selftune
