// law_ahead: the two-degree-of-freedom law P u = R w - Q y with R, Q and P of configurable degrees.
#include "law_ahead.hpp"

#include <cmath>
#include <cstdio>

#include "laws_family.hpp"

namespace selftune {
namespace {

// Truncation toward zero. The shell refuses other values at sizing; the catalogue may still ask
// about unchecked ones, which are clamped into the accepted range so no width is ever nonsense.
int degree(double v, int lowest) {
    if (!std::isfinite(v) || v < static_cast<double>(lowest)) return lowest;
    if (v > static_cast<double>(kAheadMaxDegree)) return kAheadMaxDegree;
    return static_cast<int>(v);
}

int input_width(Params p) {
    const AheadDegrees d = law_ahead_degrees(p);
    return d.nR + d.nQ + d.nP + 6;
}

int num_states(Params p) {
    const AheadDegrees d = law_ahead_degrees(p);
    return d.nR + d.nQ + d.nP - 1;
}

// w, y, r0..r_nR, q0..q_nQ, p0..p_nP, u_prev.
void input_name(Params p, int index, char* buf, int size) {
    const AheadDegrees d = law_ahead_degrees(p);
    const int r = 2, q = r + d.nR + 1, pc = q + d.nQ + 1, last = pc + d.nP + 1;
    if (index == 0)
        std::snprintf(buf, size, "w");
    else if (index == 1)
        std::snprintf(buf, size, "y");
    else if (index < q)
        std::snprintf(buf, size, "r%d", index - r);
    else if (index < pc)
        std::snprintf(buf, size, "q%d", index - q);
    else if (index < last)
        std::snprintf(buf, size, "p%d", index - pc);
    else if (index == last)
        std::snprintf(buf, size, "u_prev");
    else if (size > 0)
        buf[0] = '\0';
}

// nR and nQ from 0, nP from 1 (P holds at least p0 and p1); the degrees fix the sizes, so they
// cannot change under a running block.
constexpr ParamInfo kParams[] = {
    {.name = "T0", .kind = ParamKind::SamplePeriod, .meaning = "sample period in seconds"},
    {.name = "nR", .kind = ParamKind::Count, .tunable = false, .min = 0, .max = kAheadMaxDegree,
     .meaning = "degree of the set-point polynomial R", .degree_of = 'r'},
    {.name = "nQ", .kind = ParamKind::Count, .tunable = false, .min = 0, .max = kAheadMaxDegree,
     .meaning = "degree of the feedback polynomial Q", .degree_of = 'q'},
    {.name = "nP", .kind = ParamKind::Count, .tunable = false, .min = 1, .max = kAheadMaxDegree, .at_least = 1.0,
     .meaning = "degree of the control polynomial P", .degree_of = 'p'},
};

// R, Q and P as the inputs give them: r0..r_nR, q0..q_nQ, p0..p_nP (p0 kept: the law divides by it).
PolynomialDegrees degrees(Params p) {
    const AheadDegrees d = law_ahead_degrees(p);
    return {d.nR, d.nQ, d.nP};
}
void polynomials(Params p, const double* c, double* R, double* Q, double* P) {
    const AheadDegrees d = law_ahead_degrees(p);
    laws::copy_coefficients(c, d.nR + 1, R);
    laws::copy_coefficients(c + d.nR + 1, d.nQ + 1, Q);
    laws::copy_coefficients(c + d.nR + d.nQ + 2, d.nP + 1, P);
}
constexpr PolynomialForm kForm{degrees, polynomials};

// The widths, the state count and the input names follow the degrees; the rest is every law's.
constexpr BlockDescriptor make_block() {
    BlockDescriptor d = family_block(laws::kFamily, {
        .name = "law_ahead",
        .summary = "P u = R w - Q y with R, Q, P of degrees nR, nQ, nP; divides by p0",
        .num_params = 4,
        .params = kParams,
        .inputs = {0, nullptr},
        .num_states = 0,
        .signals = laws::kTwoDofSignals,
        .output = law_ahead_output,
        .update = law_ahead_update,
        .form = &kForm,
    });
    d.input_width_fn = input_width;
    d.input_width_text = "trunc(nR)+trunc(nQ)+trunc(nP)+6";
    d.num_states_fn = num_states;
    d.num_states_text = "trunc(nR)+trunc(nQ)+trunc(nP)-1";
    d.input_name_fn = input_name;
    return d;
}

} // namespace

AheadDegrees law_ahead_degrees(Params p) { return {degree(p[1], 0), degree(p[2], 0), degree(p[3], 1)}; }

// States: w(k-1)..w(k-nR), then y(k-1)..y(k-nQ), then u(k-2)..u(k-nP).
double law_ahead_output(const double* in, const double* x, Params p) {
    const AheadDegrees d = law_ahead_degrees(p);
    const double* r = in + 2;
    const double* q = r + d.nR + 1;
    const double* pc = q + d.nQ + 1;
    const double u_prev = pc[d.nP + 1];
    const double* w_hist = x;
    const double* y_hist = x + d.nR;
    const double* u_hist = x + d.nR + d.nQ;

    double sR = r[0] * in[0];
    for (int i = 1; i <= d.nR; ++i) sR = w_hist[i - 1] * r[i] + sR;
    double sQ = q[0] * in[1];
    for (int j = 1; j <= d.nQ; ++j) sQ = y_hist[j - 1] * q[j] + sQ;
    double sP = u_prev * pc[1];
    for (int m = 2; m <= d.nP; ++m) sP = u_hist[m - 2] * pc[m] + sP;
    return (1.0 / pc[0]) * ((sR - sQ) - sP);
}

// One shift of the whole vector moves every history back a step; the newest values then go into
// the first slot of each history that exists (the slot the shift filled from the segment before).
void law_ahead_update(const double* in, double* x, Params p) {
    const AheadDegrees d = law_ahead_degrees(p);
    const int nX = d.nR + d.nQ + d.nP - 1;
    for (int i = nX - 1; i >= 1; --i) x[i] = x[i - 1];
    if (d.nR >= 1) x[0] = in[0];
    if (d.nQ >= 1) x[d.nR] = in[1];
    if (d.nP >= 2) x[d.nR + d.nQ] = in[d.nR + d.nQ + d.nP + 5];
}

extern const BlockDescriptor law_ahead_block = make_block();

} // namespace selftune
