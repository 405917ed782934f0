// law_params: the PID law with a set-point weight on the proportional part and a first-order filter on a
// derivative of the process output, u(k) = uPI(k) + uD(k), both parts accumulated in states.
#include "laws_family.hpp"

namespace selftune {
namespace {

struct Parts {
    double uPI;
    double uD;
};

// in: w, y, KP, TI, TD; x: w(k-1), y(k-1), uPI(k-1), uD(k-1); p: T0, N, beta.
// The one formula for both parts, used by the output and again by the update.
Parts law_params_parts(const double* in, const double* x, Params p) {
    const double T0 = p[0], N = p[1], beta = p[2];
    const double w = in[0], y = in[1], KP = in[2], TI = in[3], TD = in[4];
    const double dy = x[1] - y;
    // Trapezoidal integral of e(k) + e(k-1), with e(k-1) formed from the stored w(k-1) and y(k-1).
    const double cI = T0 / (TI + TI);
    const double uPI = ((cI * (((w - y) + x[0]) - x[1]) + beta * (w - x[0])) + dy) * KP + x[2];
    // Derivative of -y through the lag TD/N, by backward differences.
    const double aD = TD / (T0 * N + TD);
    const double uD = ((N * dy) * KP + x[3]) * aD;
    return {uPI, uD};
}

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
} // namespace

extern const BlockDescriptor law_params_block = laws::block({
    .name = "law_params",
    .summary = "PID on KP, TI, TD: u = uPI + uD, set-point weight beta, derivative filter TD/N",
    .num_params = 3,
    .params = kParams,
    .inputs = {5, laws::kParamsInputs},
    .num_states = 4,
    .output = law_params_output,
    .update = law_params_update,
});

} // namespace selftune
