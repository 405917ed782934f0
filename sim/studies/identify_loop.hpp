// From an identified model to a loop: the model's poles, zeros, static gain and time constants, and a
// runnable scenario whose process is the model and whose controller is the block designed from it.
#pragma once

#include <complex>
#include <optional>
#include <string>
#include <vector>

#include "studies/identify_data.hpp"

namespace selftune::sim {

// The model A(z^-1) y = z^-d B(z^-1) u seen as a discrete transfer function.
struct ModelProperties {
    std::vector<std::complex<double>> poles; // roots of z^n A(z^-1), by decreasing modulus
    std::vector<std::complex<double>> zeros; // roots of b1 z^(n-1) + .. + bn (the delay's poles at 0 left out)
    double static_gain = NAN;                // B(1)/A(1); infinite for a pole at z = 1
    // -T/ln|p| of each pole inside the unit circle (once per complex pair), largest first: T is T0 in
    // seconds when known, else one sample. A pole on or outside the circle has none: `unstable` counts them.
    std::vector<double> time_constants;
    bool in_seconds = false;
    int unstable = 0;
};

ModelProperties model_properties(const std::vector<double>& theta, const SamplePeriod& T0);

// The standard deviation of white measurement noise on y that gives the equation error of the fit its
// residual std: the noise v enters the regression as A(z^-1) v, so σ = residual_std / ‖(1, a1, .., an)‖.
double measurement_noise_level(const std::vector<double>& theta, int order, double residual_std);

// A scenario (TOML) that runs the identified process in a self-tuning loop: [process] the model as
// identified (a, b, delay in samples, the noise level above, T0), the estimator of its order starting from
// the model, and the design's block with the tuning and dialog parameters it was given. The set point is a
// square wave whose half period is about five of the model's slowest time constants. `name` names the
// scenario (and its output folder); the text is checked by reading it back. Throws IdentifyError when there
// is no design or no T0.
std::string identified_scenario(const IdentifyRequest& request, const IdentifyResult& result, const std::string& name);

} // namespace selftune::sim
