// law_params: the PID law with a set-point weight on the proportional part and a first-order filter on a
// derivative of the process output, u(k) = uPI(k) + uD(k), both parts accumulated in states.
#include "laws_family.hpp"

namespace selftune {
namespace {

struct Parts {
    double uPI;
    double uD;
};

// The trapezoidal integral's factor: uPI grows by KP cI (e(k) + e(k-1)) a step.
double integral_factor(double T0, double TI) { return T0 / (TI + TI); }
// The derivative filter's pole: the lag TD/N by backward differences gives uD(k) = aD (uD(k-1) - KP N dy).
double derivative_pole(double T0, double N, double TD) { return TD / (T0 * N + TD); }

// in: w, y, KP, TI, TD; x: w(k-1), y(k-1), uPI(k-1), uD(k-1); p: T0, N, beta.
// The one formula for both parts, used by the output and again by the update.
Parts law_params_parts(const double* in, const double* x, Params p) {
    const double T0 = p[0], N = p[1], beta = p[2];
    const double w = in[0], y = in[1], KP = in[2], TI = in[3], TD = in[4];
    const double dy = x[1] - y;
    // Trapezoidal integral of e(k) + e(k-1), with e(k-1) formed from the stored w(k-1) and y(k-1).
    const double cI = integral_factor(T0, TI);
    const double uPI = ((cI * (((w - y) + x[0]) - x[1]) + beta * (w - x[0])) + dy) * KP + x[2];
    // Derivative of -y through the lag TD/N, by backward differences.
    const double aD = derivative_pole(T0, N, TD);
    const double uD = ((N * dy) * KP + x[3]) * aD;
    return {uPI, uD};
}

// The two parts over their common denominator, with the same factors cI and aD:
//   the PI part  (1 - z^-1) uPI = KP [(beta + cI) + (cI - beta) z^-1] w - KP [(1 + cI) + (cI - 1) z^-1] y
//   the D part   (1 - aD z^-1) uD = -KP N aD (1 - z^-1) y
// so with u = uPI + uD
//   P = (1 - z^-1)(1 - aD z^-1)
//   R = KP [(beta + cI) + (cI - beta) z^-1] (1 - aD z^-1)
//   Q = KP [(1 + cI) + (cI - 1) z^-1] (1 - aD z^-1) + KP N aD (1 - z^-1)^2
PolynomialDegrees degrees(Params) { return {2, 2, 2}; }
void polynomials(Params p, const double* c, double* R, double* Q, double* P) {
    const double T0 = p[0], N = p[1], beta = p[2];
    const double KP = c[0], TI = c[1], TD = c[2];
    const double cI = integral_factor(T0, TI);
    const double aD = derivative_pole(T0, N, TD);
    const double lag[] = {1.0, -aD};
    const double setpoint[] = {(beta + cI) * KP, (cI - beta) * KP};
    const double feedback[] = {(1.0 + cI) * KP, (cI - 1.0) * KP};
    const double difference[] = {1.0, -1.0};
    laws::multiply(setpoint, 2, lag, 2, R);
    laws::multiply(feedback, 2, lag, 2, Q);
    const double kD = KP * N * aD;
    const double second_difference[] = {1.0, -2.0, 1.0};
    for (int i = 0; i < 3; ++i) Q[i] += second_difference[i] * kD;
    laws::multiply(difference, 2, lag, 2, P);
}
constexpr PolynomialForm kForm{degrees, polynomials};

} // namespace

double law_params_output(const double* in, const double* x, Params p) {
    const Parts u = law_params_parts(in, x, p);
    return u.uD + u.uPI;
}

void law_params_update(const double* in, double* x, Params p) {
    const Parts u = law_params_parts(in, x, p);
    x[0] = in[0];
    x[1] = in[1];
    x[2] = u.uPI;
    x[3] = u.uD;
}

namespace {
// N and beta enter every output (through aD and the proportional increment): a non-finite one would make
// u NaN or infinite from the first step. Every finite value is a law: N = 0 is no derivative action,
// beta = 0 proportional action on -y only.
constexpr ParamInfo kParams[] = {
    {.name = "T0", .kind = ParamKind::SamplePeriod, .meaning = "sample period in seconds"},
    {.name = "N", .kind = ParamKind::FiniteReal, .meaning = "derivative filter: its time constant is TD/N"},
    {.name = "beta", .kind = ParamKind::FiniteReal, .meaning = "set-point weight of the proportional term"},
};
// A derivative filter a tenth of TD, and the full set point in the proportional part.
constexpr TuningDefault kDefaults[] = {
    {.name = "N", .value = 10.0, .parameter = true},
    {.name = "beta", .value = 1.0, .parameter = true},
};
} // namespace

extern const BlockDescriptor law_params_block = family_block(laws::kFamily, {
    .name = "law_params",
    .summary = "PID on KP, TI, TD: u = uPI + uD, set-point weight beta, derivative filter TD/N",
    .num_params = 3,
    .params = kParams,
    .inputs = {5, laws::kParamsInputs},
    .num_states = 4,
    .signals = laws::kParamsSignals,
    .output = law_params_output,
    .update = law_params_update,
    .form = &kForm,
    .defaults = kDefaults,
});

} // namespace selftune
