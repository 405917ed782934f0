// pole3_r: two-degree-of-freedom pole placement for a third-order model and a characteristic polynomial D
// of degree up to 5 read from the port, with a set-point polynomial R for a step, a ramp or a sinusoid.
#include <cstdio>

#include "given_polynomial_rules.hpp"
#include "laws/law_ahead.hpp"
#include "resultants.hpp"

namespace selftune {

namespace {

// Fixed elements before the optional coefficients d1 to d5.
constexpr int kFixed = 10;

int pole3_r_input_width(Params p) { return pole::nd_input_width(p[0], kFixed, pole::WidthRule::AddThenTruncate); }

constexpr const char* kFixedNames[kFixed] = {"a1", "b1", "a2", "b2", "a3", "b3", "kind", "f1", "f2", "d0"};

void pole3_r_input_name(Params p, int index, char* buf, int size) {
    if (index < kFixed)
        std::snprintf(buf, size, "%s", kFixedNames[index]);
    else if (index - kFixed < pole::d_count(p[0], 5))
        std::snprintf(buf, size, "d%d", index - kFixed + 1);
    else
        std::snprintf(buf, size, "x%d", index); // held by the port, not read
}

// nD sizes the port, so it cannot change during a run. trunc(nD + 10) must not fall below the ten fixed
// elements, so every negative value is refused, not only those that truncate below 0.
constexpr ParamInfo kParams[] = {
    {.name = "nD", .kind = ParamKind::Count, .tunable = false, .min = 0, .max = pole::kMaxDialogCount, .at_least = 0.0,
     .meaning = "number of coefficients of D after d0 on the input port"},
};

} // namespace

// in: a1, b1, a2, b2, a3, b3, kind, f1, f2, d0, then the first trunc(nD) of d1 to d5 (absent ones are 0).
void pole3_r_design(const double* in, double* out, Params p) {
    const double a1 = in[0], b1 = in[1], a2 = in[2], b2 = in[3], a3 = in[4], b3 = in[5];
    const int n = pole::d_count(p[0], 5);
    const double d[6] = {in[9], n >= 1 ? in[10] : 0.0, n >= 2 ? in[11] : 0.0, n >= 3 ? in[12] : 0.0,
                         n >= 4 ? in[13] : 0.0, n >= 5 ? in[14] : 0.0};
    const double d0 = d[0], d1 = d[1], d2 = d[2], d3 = d[3], d4 = d[4], d5 = d[5];

    // P = d0 + p1 z^-1 + p2 z^-2 and Q = q0 + q1 z^-1 + q2 z^-2 from A·P + B·Q = D by Cramer's rule: each
    // numerator is the determinant of the five equations for z^-1 to z^-5 with that unknown's column
    // replaced by the right-hand sides, expanded; the determinant itself is the resultant Delta3.
    const double a1_2 = a1 * a1, a1_3 = a1_2 * a1, a2_2 = a2 * a2, a2_3 = a2_2 * a2, a3_2 = a3 * a3,
                 a3_3 = a3_2 * a3;
    const double b1_2 = b1 * b1, b1_3 = b1_2 * b1, b2_2 = b2 * b2, b2_3 = b2_2 * b2, b3_2 = b3 * b3,
                 b3_3 = b3_2 * b3;
    const double n_p1 = d0 * a1_2 * b2 * b3_2 - d0 * a1 * a2 * b2_2 * b3 - 2.0 * d0 * a1 * a3 * b1 * b2 * b3 +
                        d0 * a1 * a3 * b2_3 - d0 * a1 * b3_3 + d0 * a2_2 * b1 * b2 * b3 - d0 * a2 * a3 * b1 * b2_2 +
                        d0 * a3_2 * b1_2 * b2 + d0 * a3 * b1 * b3_2 - d1 * a1 * b2 * b3_2 - d1 * a2 * b1 * b3_2 +
                        d1 * a2 * b2_2 * b3 + 2.0 * d1 * a3 * b1 * b2 * b3 - d1 * a3 * b2_3 + d1 * b3_3 +
                        d2 * a1 * b1 * b3_2 - d2 * a2 * b1 * b2 * b3 - d2 * a3 * b1_2 * b3 + d2 * a3 * b1 * b2_2 +
                        d3 * a2 * b1_2 * b3 - d3 * a3 * b1_2 * b2 - d3 * b1 * b3_2 - d4 * a1 * b1_2 * b3 +
                        d4 * a3 * b1_3 + d4 * b1 * b2 * b3 + d5 * a1 * b1_2 * b2 - d5 * a2 * b1_3 + d5 * b1_2 * b3 -
                        d5 * b1 * b2_2;
    const double n_p2 = d0 * a1_2 * b3_3 - d0 * a1 * a2 * b2 * b3_2 - 2.0 * d0 * a1 * a3 * b1 * b3_2 +
                        d0 * a1 * a3 * b2_2 * b3 + d0 * a2_2 * b1 * b3_2 - d0 * a2 * a3 * b1 * b2 * b3 -
                        d0 * a2 * b3_3 + d0 * a3_2 * b1_2 * b3 + d0 * a3 * b2 * b3_2 - d1 * a1 * b3_3 +
                        d1 * a2 * b2 * b3_2 + d1 * a3 * b1 * b3_2 - d1 * a3 * b2_2 * b3 - d2 * a2 * b1 * b3_2 +
                        d2 * a3 * b1 * b2 * b3 + d2 * b3_3 + d3 * a1 * b1 * b3_2 - d3 * a3 * b1_2 * b3 -
                        d3 * b2 * b3_2 - d4 * a1 * b1 * b2 * b3 + d4 * a2 * b1_2 * b3 - d4 * b1 * b3_2 +
                        d4 * b2_2 * b3 - d5 * a1 * b1_2 * b3 + d5 * a1 * b1 * b2_2 - d5 * a2 * b1_2 * b2 +
                        d5 * a3 * b1_3 + 2.0 * d5 * b1 * b2 * b3 - d5 * b2_3;
    const double n_q0 =
        -d0 * a1_3 * b3_2 + d0 * a1_2 * a2 * b2 * b3 + 2.0 * d0 * a1_2 * a3 * b1 * b3 - d0 * a1_2 * a3 * b2_2 -
        d0 * a1 * a2_2 * b1 * b3 + d0 * a1 * a2 * a3 * b1 * b2 + 2.0 * d0 * a1 * a2 * b3_2 - d0 * a1 * a3_2 * b1_2 -
        d0 * a1 * a3 * b2 * b3 - d0 * a2_2 * b2 * b3 + d0 * a2 * a3 * b2_2 - d0 * a3_2 * b1 * b2 - d0 * a3 * b3_2 +
        d1 * a1_2 * b3_2 - d1 * a1 * a2 * b2 * b3 - 2.0 * d1 * a1 * a3 * b1 * b3 + d1 * a1 * a3 * b2_2 +
        d1 * a2_2 * b1 * b3 - d1 * a2 * a3 * b1 * b2 - d1 * a2 * b3_2 + d1 * a3_2 * b1_2 + d1 * a3 * b2 * b3 -
        d2 * a1 * b3_2 + d2 * a2 * b2 * b3 + d2 * a3 * b1 * b3 - d2 * a3 * b2_2 - d3 * a2 * b1 * b3 +
        d3 * a3 * b1 * b2 + d3 * b3_2 + d4 * a1 * b1 * b3 - d4 * a3 * b1_2 - d4 * b2 * b3 - d5 * a1 * b1 * b2 +
        d5 * a2 * b1_2 - d5 * b1 * b3 + d5 * b2_2;
    const double n_q1 =
        -d0 * a1_2 * a2 * b3_2 + d0 * a1 * a2_2 * b2 * b3 + 2.0 * d0 * a1 * a2 * a3 * b1 * b3 -
        d0 * a1 * a2 * a3 * b2_2 + d0 * a1 * a3 * b3_2 - d0 * a2_3 * b1 * b3 + d0 * a2_2 * a3 * b1 * b2 +
        d0 * a2_2 * b3_2 - d0 * a2 * a3_2 * b1_2 - 2.0 * d0 * a2 * a3 * b2 * b3 - d0 * a3_2 * b1 * b3 +
        d0 * a3_2 * b2_2 + d1 * a1 * a2 * b3_2 - d1 * a2_2 * b2 * b3 + d1 * a2 * a3 * b2_2 - d1 * a3_2 * b1 * b2 -
        d1 * a3 * b3_2 - d2 * a1 * a3 * b1 * b3 + d2 * a2_2 * b1 * b3 - d2 * a2 * a3 * b1 * b2 - d2 * a2 * b3_2 +
        d2 * a3_2 * b1_2 + d2 * a3 * b2 * b3 - d3 * a1 * a2 * b1 * b3 + d3 * a1 * a3 * b1 * b2 + d3 * a2 * b2 * b3 +
        d3 * a3 * b1 * b3 - d3 * a3 * b2_2 + d4 * a1_2 * b1 * b3 - d4 * a1 * a3 * b1_2 - d4 * a1 * b2 * b3 -
        d4 * a2 * b1 * b3 + d4 * a3 * b1 * b2 + d4 * b3_2 - d5 * a1_2 * b1 * b2 + d5 * a1 * a2 * b1_2 +
        d5 * a1 * b2_2 - d5 * a3 * b1_2 - d5 * b2 * b3;
    const double n_q2 =
        -d0 * a1_2 * a3 * b3_2 + d0 * a1 * a2 * a3 * b2 * b3 + 2.0 * d0 * a1 * a3_2 * b1 * b3 -
        d0 * a1 * a3_2 * b2_2 - d0 * a2_2 * a3 * b1 * b3 + d0 * a2 * a3_2 * b1 * b2 + d0 * a2 * a3 * b3_2 -
        d0 * a3_3 * b1_2 - d0 * a3_2 * b2 * b3 + d1 * a1 * a3 * b3_2 - d1 * a2 * a3 * b2 * b3 - d1 * a3_2 * b1 * b3 +
        d1 * a3_2 * b2_2 + d2 * a2 * a3 * b1 * b3 - d2 * a3_2 * b1 * b2 - d2 * a3 * b3_2 - d3 * a1 * a3 * b1 * b3 +
        d3 * a3_2 * b1_2 + d3 * a3 * b2 * b3 + d4 * a1 * a3 * b1 * b2 - d4 * a2 * a3 * b1_2 + d4 * a3 * b1 * b3 -
        d4 * a3 * b2_2 + d5 * a1_2 * b1 * b3 - d5 * a1 * a2 * b1 * b2 - d5 * a1 * a3 * b1_2 - d5 * a1 * b2 * b3 +
        d5 * a2_2 * b1_2 - 2.0 * d5 * a2 * b1 * b3 + d5 * a2 * b2_2 + d5 * a3 * b1 * b2 + d5 * b3_2;
    const double delta = resultant3(a1, b1, a2, b2, a3, b3);

    // R = r0 + r1 z^-1 with D - B·R divisible by the generating polynomial of the set point. The sums run
    // over the coefficients d(k) of D (k = 0..5) and b(l) of B (l = 1..3), k before l, into one accumulator.
    const double b[4] = {0.0, b1, b2, b3};
    double r0 = std::numeric_limits<double>::quiet_NaN();
    double r1 = std::numeric_limits<double>::quiet_NaN();
    switch (pole::set_point_kind(in[6])) {
    case 1: { // step: R = D(1)/B(1)
        r0 = (d0 + d1 + d2 + d3 + d4 + d5) / (b1 + b2 + b3);
        r1 = 0.0;
        break;
    }
    case 2: { // ramp, F = (1 - z^-1)^2: R(1) = D(1)/B(1) and the slopes at z = 1 agree
        double s0 = 0.0, s1 = 0.0;
        for (int k = 0; k < 6; ++k) {
            s0 += d[k] * ((2 - k) * b1 + (3 - k) * b2 + (4 - k) * b3);
            s1 += d[k] * ((k - 1) * b1 + (k - 2) * b2 + (k - 3) * b3);
        }
        const double B1 = b1 + b2 + b3;
        r0 = s0 / (B1 * B1);
        r1 = s1 / (B1 * B1);
        break;
    }
    case 3: { // sinusoid, F = 1 - 2 cos(x) z^-1 + z^-2: r0 + r1 e^-jx = D(e^-jx)/B(e^-jx), free of 1/sin(x)
        const double x = 2.0 * std::numbers::pi * in[7] * in[8];
        const double c = std::cos(x);
        // Chebyshev polynomials of the second kind U(i), i = -5..3, at u[i + 5]; U(-1) = 0, U(-i) = -U(i - 2).
        const double U0 = 1.0, U1 = 2.0 * c, U2 = 4.0 * (c * c) - 1.0, U3 = 8.0 * (c * c * c) - 4.0 * c;
        const double u[9] = {-U3, -U2, -U1, -U0, 0.0, U0, U1, U2, U3};
        const double M = ((4.0 * c * b3 + 2.0 * b2) * c + b1) * b1 - 2.0 * b3 * b1 + (2.0 * c * b2 + b3) * b3 + b2_2;
        double s1 = 0.0, s0 = 0.0;
        for (int k = 0; k < 6; ++k)
            for (int l = 1; l <= 3; ++l) {
                s1 += d[k] * b[l] * u[k - l - 1 + 5];
                s0 += d[k] * b[l] * u[k - l - 2 + 5];
            }
        r1 = s1 / M;
        r0 = -s0 / M;
        break;
    }
    default: break;
    }

    out[0] = r0;
    out[1] = r1;
    out[2] = n_q0 / delta;
    out[3] = n_q1 / delta;
    out[4] = n_q2 / delta;
    out[5] = d0;
    out[6] = n_p1 / delta;
    out[7] = n_p2 / delta;
}

namespace {
// D = (1 - 0.5 z^-1)^5: every closed-loop pole at 0.5, a settled response in a handful of samples.
constexpr TuningDefault kDefaults[] = {
    {.name = "d0", .value = 1.0},   {.name = "d1", .value = -2.5},    {.name = "d2", .value = 2.5},
    {.name = "d3", .value = -1.25}, {.name = "d4", .value = 0.3125}, {.name = "d5", .value = -0.03125},
};
} // namespace

extern const BlockDescriptor pole3_r_block = {
    .name = "pole3_r",
    .family = Family::Pole,
    .summary = "pole placement A*P + B*Q = D for a given D (third order), set-point polynomial R for step, ramp or "
               "sinusoid",
    .num_params = 1,
    .params = kParams,
    .input_width_fn = pole3_r_input_width,
    .input_width_text = "trunc(nD+10)",
    .output_width = laws::kAheadR1Q2P2.width,
    .port_form = PortForm::Width,
    .options = 0,
    .output_names = laws::kAheadR1Q2P2.names,
    .input_name_fn = pole3_r_input_name,
    .design = pole3_r_design,
    .quirks = {.checks_pending_error = true, .states_after_ports = true},
    .tuning_defaults = kDefaults,
};

} // namespace selftune
