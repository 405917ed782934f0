// pole2_r: two-degree-of-freedom pole placement for a second-order model and a characteristic polynomial D
// of degree up to 3 read from the port, with a set-point polynomial R for a step, a ramp or a sinusoid.
#include <cstdio>

#include "given_polynomial_rules.hpp"
#include "laws/law_ahead.hpp"

namespace selftune {

namespace {

// Fixed elements before the optional coefficients d1, d2, d3.
constexpr int kFixed = 8;

int pole2_r_input_width(Params p) { return pole::nd_input_width(p[0], kFixed, pole::WidthRule::TruncateThenAdd); }

constexpr const char* kFixedNames[kFixed] = {"a1", "b1", "a2", "b2", "kind", "f1", "f2", "d0"};

void pole2_r_input_name(Params p, int index, char* buf, int size) {
    if (index < kFixed)
        std::snprintf(buf, size, "%s", kFixedNames[index]);
    else if (index - kFixed < pole::d_count(p[0], 3))
        std::snprintf(buf, size, "d%d", index - kFixed + 1);
    else
        std::snprintf(buf, size, "x%d", index); // held by the port, not read
}

// nD sizes the port, so it cannot change during a run. It is a count of coefficients: a negative value is
// none, even one that truncates to 0 (the rule of pole3_r, whose width trunc(nD + 10) narrows for any
// negative nD).
constexpr ParamInfo kParams[] = {
    {.name = "nD", .kind = ParamKind::Count, .tunable = false, .min = 0, .max = pole::kMaxDialogCount,
     .at_least = 0.0, .meaning = "number of coefficients of D after d0 on the input port"},
};

// D = (1 - 0.5 z^-1)^3: every closed-loop pole at 0.5, a settled response in a handful of samples.
constexpr TuningDefault kDefaults[] = {
    {.name = "d0", .value = 1.0},
    {.name = "d1", .value = -1.5},
    {.name = "d2", .value = 0.75},
    {.name = "d3", .value = -0.125},
};

} // namespace

// in: a1, b1, a2, b2, kind, f1, f2, d0, then the first trunc(nD) of d1, d2, d3 (absent ones are 0).
void pole2_r_design(const double* in, double* out, Params p) {
    const int n = pole::d_count(p[0], 3);
    const double d1 = n >= 1 ? in[8] : 0.0;
    const double d2 = n >= 2 ? in[9] : 0.0;
    const double d3 = n >= 3 ? in[10] : 0.0;
    pole::pole2_design(in[0], in[1], in[2], in[3], in[4], in[5], in[6], in[7], d1, d2, d3, out);
}

extern const BlockDescriptor pole2_r_block = {
    .name = "pole2_r",
    .family = Family::Pole,
    .summary = "pole placement A*P + B*Q = D for a given D, set-point polynomial R for step, ramp or sinusoid",
    .num_params = 1,
    .params = kParams,
    .input_width_fn = pole2_r_input_width,
    .input_width_text = "trunc(nD)+8",
    .output_width = laws::kAheadR1Q1P1.width,
    .port_form = PortForm::Width,
    .options = 0,
    .output_names = laws::kAheadR1Q1P1.names,
    .input_name_fn = pole2_r_input_name,
    .design = pole2_r_design,
    .quirks = {.checks_pending_error = true, .states_after_ports = true},
    .tuning_defaults = kDefaults,
};

} // namespace selftune
