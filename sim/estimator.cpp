// Recursive least squares with forgetting and a covariance bound.
#include "estimator.hpp"

#include <cmath>

namespace selftune::sim {

Estimator::Estimator(int order, double forgetting, bool directional, double p0, double trace_max,
                     const std::vector<double>& theta0, bool frozen)
    : n_(2 * order), lambda_(forgetting), directional_(directional), trace_max_(trace_max), frozen_(frozen) {
    for (int i = 0; i < n_ && i < static_cast<int>(theta0.size()); ++i) theta_[i] = theta0[i];
    for (int i = 0; i < n_; ++i) P_[i * kMaxParams + i] = p0;
}

double Estimator::trace() const {
    double t = 0.0;
    for (int i = 0; i < n_; ++i) t += P_[i * kMaxParams + i];
    return t;
}

void Estimator::update(double y) {
    if (frozen_ || !std::isfinite(y)) return;
    const int n = n_;
    double* P = P_.data();
    std::array<double, kMaxParams> Pphi{};
    for (int i = 0; i < n; ++i) {
        double s = 0.0;
        for (int j = 0; j < n; ++j) s += P[i * kMaxParams + j] * phi_[j];
        Pphi[i] = s;
    }
    double r = 0.0; // phi' P phi
    for (int i = 0; i < n; ++i) r += phi_[i] * Pphi[i];
    double err = y;
    for (int i = 0; i < n; ++i) err -= phi_[i] * theta_[i];

    if (directional_) {
        // Directional forgetting: information is forgotten only along the regressor just received.
        for (int i = 0; i < n; ++i) theta_[i] += Pphi[i] / (1.0 + r) * err;
        if (r > 1e-12) {
            const double eps = lambda_ - (1.0 - lambda_) / r;
            const double den = 1.0 / eps + r;
            for (int i = 0; i < n; ++i)
                for (int j = 0; j < n; ++j) P[i * kMaxParams + j] -= Pphi[i] * Pphi[j] / den;
        }
    } else {
        const double den = lambda_ + r;
        for (int i = 0; i < n; ++i) theta_[i] += Pphi[i] / den * err;
        for (int i = 0; i < n; ++i)
            for (int j = 0; j < n; ++j)
                P[i * kMaxParams + j] = (P[i * kMaxParams + j] - Pphi[i] * Pphi[j] / den) / lambda_;
    }
    // Keep P symmetric, and bound it against windup when the loop carries little information.
    for (int i = 0; i < n; ++i)
        for (int j = i + 1; j < n; ++j) {
            const double m = 0.5 * (P[i * kMaxParams + j] + P[j * kMaxParams + i]);
            P[i * kMaxParams + j] = m;
            P[j * kMaxParams + i] = m;
        }
    const double t = trace();
    if (t > trace_max_) {
        const double s = trace_max_ / t;
        for (int i = 0; i < n; ++i)
            for (int j = 0; j < n; ++j) P[i * kMaxParams + j] *= s;
    }
}

void Estimator::shift(double y, double u) {
    for (int i = n_ - 1; i >= 2; --i) phi_[i] = phi_[i - 2];
    phi_[0] = -y;
    phi_[1] = u;
}

} // namespace selftune::sim
