// pole2_s: pole placement for a second-order model with the characteristic polynomial taken as the stable
// spectral factor of kappa·A·A* + B·B* (the closed loop of LQ control with weight kappa on the control).
#include <cmath>

#include "given_polynomial_rules.hpp"
#include "laws/law_ahead.hpp"

namespace selftune {

namespace pole {

// mu·D(z^-1)·D(z) = s0 + s1 (z + z^-1) + s2 (z^2 + z^-2): the larger root of the quadratic in mu puts the
// roots of D inside the unit circle.
SpectralFactor spectral_factor(double a1, double b1, double a2, double b2, double kappa) {
    const double s0 = kappa * (a2 * a2 + a1 * a1 + 1.0) + b2 * b2 + b1 * b1;
    const double s1 = kappa * a1 * (a2 + 1.0) + b1 * b2;
    const double s2 = kappa * a2;
    const double h = s0 * 0.5;
    const double t = std::sqrt((h + s2) * (h + s2) - s1 * s1) + h - s2;
    const double mu = (t + std::sqrt(t * t - 4.0 * (s2 * s2))) * 0.5;
    return {mu, s1 / (mu + s2), s2 / mu};
}

} // namespace pole

namespace {

constexpr const char* kInputs[] = {"a1", "b1", "a2", "b2", "kind", "f1", "f2", "kappa"};
// A light weight on the control in the spectral factor: fast poles, moderate control.
constexpr TuningDefault kDefaults[] = {{.name = "kappa", .value = 0.05}};

} // namespace

// in: a1, b1, a2, b2, kind, f1, f2, kappa. The design of pole2_r with D = 1 + d1 z^-1 + d2 z^-2.
void pole2_s_design(const double* in, double* out, Params) {
    const pole::SpectralFactor f = pole::spectral_factor(in[0], in[1], in[2], in[3], in[7]);
    pole::pole2_design(in[0], in[1], in[2], in[3], in[4], in[5], in[6], 1.0, f.d1, f.d2, 0.0, out);
}

extern const BlockDescriptor pole2_s_block = {
    .name = "pole2_s",
    .family = Family::Pole,
    .summary = "pole placement with D the stable spectral factor of kappa*A*A' + B*B', R for step, ramp or sinusoid",
    .input_width = 8,
    .output_width = laws::kAheadR1Q1P1.width,
    .port_form = PortForm::Width,
    .options = 0,
    .input_names = kInputs,
    .output_names = laws::kAheadR1Q1P1.names,
    .design = pole2_s_design,
    .quirks = {.checks_pending_error = true, .states_after_ports = true},
    .tuning_defaults = kDefaults,
};

} // namespace selftune
