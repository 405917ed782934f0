// The final estimate against the true model: per parameter, static gain, frequency response over a band.
#include "results/estimate_error.hpp"

#include <algorithm>
#include <complex>
#include <numbers>

namespace selftune::sim {

namespace {

using Complex = std::complex<double>;

// B(z^-1)/A(z^-1) of an interleaved model at z^-1 = zi.
Complex response(std::span<const double> m, Complex zi) {
    Complex a = 1.0, b = 0.0, x = 1.0;
    for (size_t i = 0; i + 1 < m.size(); i += 2) {
        x *= zi;
        a += m[i] * x;
        b += m[i + 1] * x;
    }
    return b / a;
}

} // namespace

double estimate_band(double gain_crossover, double T0) {
    const double nyquist = std::numbers::pi / T0;
    return std::isfinite(gain_crossover) && gain_crossover > 0.0 ? std::min(nyquist, 2.0 * gain_crossover) : nyquist;
}

EstimateError estimate_error(std::span<const double> est, std::span<const double> truth, double T0, double band) {
    EstimateError e;
    if (est.size() != truth.size() || est.empty() || est.size() % 2) return e;
    if (!std::all_of(est.begin(), est.end(), [](double v) { return std::isfinite(v); })) return e;
    e.available = true;
    double scale[2] = {0.0, 0.0}; // the largest true a and b
    for (size_t i = 0; i < truth.size(); ++i) scale[i % 2] = std::max(scale[i % 2], std::fabs(truth[i]));
    for (size_t i = 0; i < est.size(); ++i) {
        const double ref = truth[i] != 0.0 ? std::fabs(truth[i]) : scale[i % 2];
        if (ref == 0.0) continue;
        const double r = std::fabs(est[i] - truth[i]) / ref;
        if (!(r <= e.worst_parameter)) {
            e.worst_parameter = r;
            e.worst_index = i;
        }
    }
    const Complex one(1.0, 0.0);
    const double k = response(truth, one).real(), kh = response(est, one).real();
    if (std::isfinite(k) && k != 0.0) e.static_gain = std::fabs(kh - k) / std::fabs(k);
    e.band = band;
    constexpr int kPoints = 512;
    for (int i = 0; i <= kPoints; ++i) {
        const double w = band * static_cast<double>(i) / kPoints;
        const Complex zi = std::polar(1.0, -w * T0);
        const Complex g = response(truth, zi), gh = response(est, zi);
        if (!std::isfinite(std::abs(g)) || std::abs(g) == 0.0) continue; // a pole or a zero of G* on the circle
        const double r = std::abs(gh / g - one);
        if (!(r <= e.frequency_response)) e.frequency_response = r;
    }
    return e;
}

} // namespace selftune::sim
