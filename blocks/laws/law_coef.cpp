// law_coef: the controller Q/P on the control error, u(k) = q0 e(k) + q1 e(k-1) + q2 e(k-2) - p1 u(k-1) - p2 u(k-2).
#include "laws_family.hpp"

namespace selftune {

// in: e, q0, q1, q2, p1, p2, u(k-1); x: e(k-1), e(k-2), u(k-2).
double law_coef_output(const double* in, const double* x, Params) {
    return (((in[3] * x[1] + in[1] * in[0]) + in[2] * x[0]) - in[4] * in[6]) - in[5] * x[2];
}

void law_coef_update(const double* in, double* x, Params) {
    x[1] = x[0];
    x[0] = in[0];
    x[2] = in[6];
}

namespace {
// R = Q = q0 + q1 z^-1 + q2 z^-2 (u depends on e = w - y only), P = 1 + p1 z^-1 + p2 z^-2.
PolynomialDegrees degrees(Params) { return {2, 2, 2}; }
void polynomials(Params, const double* c, double* R, double* Q, double* P) {
    laws::copy_coefficients(c, 3, R);
    laws::copy_coefficients(c, 3, Q);
    P[0] = 1.0;
    laws::copy_coefficients(c + 3, 2, P + 1);
}
constexpr PolynomialForm kForm{degrees, polynomials};
} // namespace

extern const BlockDescriptor law_coef_block = family_block(laws::kFamily, {
    .name = "law_coef",
    .summary = "u = Q/P * e with Q = q0 + q1 z^-1 + q2 z^-2, P = 1 + p1 z^-1 + p2 z^-2",
    .num_params = 1,
    .params = laws::kT0Only,
    .inputs = {7, laws::kCoefInputs},
    .num_states = 3,
    .signals = laws::kErrorSignals,
    .output = law_coef_output,
    .update = law_coef_update,
    .form = &kForm,
});

} // namespace selftune
