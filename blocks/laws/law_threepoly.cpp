// law_threepoly: the two-degree-of-freedom law P u = r0 w - Q y of second order.
#include "laws_family.hpp"

namespace selftune {

// in: w, y, r0, q0, q1, q2, p1, p2, u(k-1); x: y(k-1), y(k-2), u(k-2).
double law_threepoly_output(const double* in, const double* x, Params) {
    return ((((in[2] * in[0] - in[3] * in[1]) - in[4] * x[0]) - in[5] * x[1]) - in[6] * in[8]) - in[7] * x[2];
}

void law_threepoly_update(const double* in, double* x, Params) {
    x[1] = x[0];
    x[0] = in[1];
    x[2] = in[8];
}

namespace {
// R = r0, Q = q0 + q1 z^-1 + q2 z^-2, P = 1 + p1 z^-1 + p2 z^-2.
PolynomialDegrees degrees(Params) { return {0, 2, 2}; }
void polynomials(Params, const double* c, double* R, double* Q, double* P) {
    R[0] = c[0];
    laws::copy_coefficients(c + 1, 3, Q);
    P[0] = 1.0;
    laws::copy_coefficients(c + 4, 2, P + 1);
}
constexpr PolynomialForm kForm{degrees, polynomials};
} // namespace

extern const BlockDescriptor law_threepoly_block = family_block(laws::kFamily, {
    .name = "law_threepoly",
    .summary = "P u = r0 w - Q y with Q = q0 + q1 z^-1 + q2 z^-2, P = 1 + p1 z^-1 + p2 z^-2",
    .num_params = 1,
    .params = laws::kT0Only,
    .inputs = {9, laws::kThreePolyInputs},
    .num_states = 3,
    .signals = laws::kTwoDofSignals,
    .output = law_threepoly_output,
    .update = law_threepoly_update,
    .form = &kForm,
});

} // namespace selftune
