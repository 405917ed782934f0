// law_four: the incremental four-point-derivative PID, u(k) = u(k-1) + q0 e(k) + ... + q4 e(k-4).
#include "laws_family.hpp"

namespace selftune {

// in: e, q0..q4, u(k-1); x: e(k-1), e(k-2), e(k-3), e(k-4).
double law_four_output(const double* in, const double* x, Params) {
    return ((((in[5] * x[3] + in[4] * x[2]) + in[3] * x[1]) + in[1] * in[0]) + in[2] * x[0]) + in[6];
}

void law_four_update(const double* in, double* x, Params) {
    x[3] = x[2];
    x[2] = x[1];
    x[1] = x[0];
    x[0] = in[0];
}

namespace {
// R = Q = q0 + .. + q4 z^-4 (u depends on e = w - y only), P = 1 - z^-1: the increment form integrates.
PolynomialDegrees degrees(Params) { return {4, 4, 1}; }
void polynomials(Params, const double* c, double* R, double* Q, double* P) {
    laws::copy_coefficients(c, 5, R);
    laws::copy_coefficients(c, 5, Q);
    P[0] = 1.0;
    P[1] = -1.0;
}
constexpr PolynomialForm kForm{degrees, polynomials};
} // namespace

extern const BlockDescriptor law_four_block = family_block(laws::kFamily, {
    .name = "law_four",
    .summary = "u = u(k-1) + q0 e(k) + q1 e(k-1) + q2 e(k-2) + q3 e(k-3) + q4 e(k-4)",
    .num_params = 1,
    .params = laws::kT0Only,
    .inputs = {7, laws::kFourInputs},
    .num_states = 4,
    .signals = laws::kErrorSignals,
    .output = law_four_output,
    .update = law_four_update,
    .form = &kForm,
});

} // namespace selftune
