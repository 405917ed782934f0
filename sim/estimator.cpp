// Recursive least squares with forgetting and a covariance bound.
#include "estimator.hpp"

#include <cmath>

namespace selftune::sim {

namespace {
constexpr int S = Estimator::kMaxParams; // row stride of P

// The trace of P, summed from the first diagonal element on.
double trace_of(const double* P, int n) {
    double t = 0.0;
    for (int i = 0; i < n; ++i) t += P[i * S + i];
    return t;
}
} // namespace

Estimator::Estimator(int order, double forgetting, bool directional, double p0, double trace_max,
                     const std::vector<double>& theta0, bool frozen)
    : n_(2 * order), lambda_(forgetting), directional_(directional), trace_max_(trace_max), frozen_(frozen) {
    for (int i = 0; i < n_ && i < static_cast<int>(theta0.size()); ++i) theta_[i] = theta0[i];
    for (int i = 0; i < n_; ++i) P_[i * S + i] = p0;
    trace_ = trace_of(P_.data(), n_);
}

void Estimator::update(double y) {
    if (frozen_ || !std::isfinite(y)) return;
    if (n_ == 4)
        update_fixed<4>(y);
    else if (n_ == 6)
        update_fixed<6>(y);
    else
        update_general(y);
}

// The update for a model of N parameters, in the general update's evaluation order. P stays exactly
// symmetric: it starts diagonal, and element (i, j) and element (j, i) come from the same operands, in
// the same order (a product of two numbers does not depend on their order). So the general update's
// symmetrising pass, m = 0.5 (P(i,j) + P(j,i)), gives back P(i,j) itself, except that the doubling overflows
// for |P(i,j)| >= 2^1023 and makes it infinite; only that is done here. The argument needs numbers without
// NaN in P phi, which phi' P phi (r) shows: with a NaN there, the general update runs.
template <int N>
void Estimator::update_fixed(double y) {
    double* P = P_.data();
    double Pphi[N];
    for (int i = 0; i < N; ++i) {
        double s = 0.0;
        for (int j = 0; j < N; ++j) s += P[i * S + j] * phi_[j];
        Pphi[i] = s;
    }
    double r = 0.0; // phi' P phi
    for (int i = 0; i < N; ++i) r += phi_[i] * Pphi[i];
    if (std::isnan(r)) {
        update_general(y);
        return;
    }
    double err = y;
    for (int i = 0; i < N; ++i) err -= phi_[i] * theta_[i];

    if (directional_) {
        for (int i = 0; i < N; ++i) theta_[i] += Pphi[i] / (1.0 + r) * err;
        if (r > 1e-12) {
            const double eps = lambda_ - (1.0 - lambda_) / r;
            const double den = 1.0 / eps + r;
            for (int i = 0; i < N; ++i)
                for (int j = 0; j < N; ++j) P[i * S + j] -= Pphi[i] * Pphi[j] / den;
        }
    } else {
        const double den = lambda_ + r;
        for (int i = 0; i < N; ++i) theta_[i] += Pphi[i] / den * err;
        for (int i = 0; i < N; ++i)
            for (int j = 0; j < N; ++j) P[i * S + j] = (P[i * S + j] - Pphi[i] * Pphi[j] / den) / lambda_;
    }
    double big = 0.0;
    for (int i = 0; i < N; ++i)
        for (int j = 0; j < N; ++j)
            if (i != j) {
                const double a = std::fabs(P[i * S + j]);
                big = a > big ? a : big; // a NaN stays out
            }
    if (big >= 0x1p1023) [[unlikely]] {
        for (int i = 0; i < N; ++i)
            for (int j = 0; j < N; ++j)
                if (i != j && std::fabs(P[i * S + j]) >= 0x1p1023) P[i * S + j] = std::copysign(INFINITY, P[i * S + j]);
    }
    bound_trace(N);
}

void Estimator::update_general(double y) {
    const int n = n_;
    double* P = P_.data();
    std::array<double, kMaxParams> Pphi{};
    for (int i = 0; i < n; ++i) {
        double s = 0.0;
        for (int j = 0; j < n; ++j) s += P[i * S + j] * phi_[j];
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
                for (int j = 0; j < n; ++j) P[i * S + j] -= Pphi[i] * Pphi[j] / den;
        }
    } else {
        const double den = lambda_ + r;
        for (int i = 0; i < n; ++i) theta_[i] += Pphi[i] / den * err;
        for (int i = 0; i < n; ++i)
            for (int j = 0; j < n; ++j) P[i * S + j] = (P[i * S + j] - Pphi[i] * Pphi[j] / den) / lambda_;
    }
    // Keep P symmetric, and bound it against windup when the loop carries little information.
    for (int i = 0; i < n; ++i)
        for (int j = i + 1; j < n; ++j) {
            const double m = 0.5 * (P[i * S + j] + P[j * S + i]);
            P[i * S + j] = m;
            P[j * S + i] = m;
        }
    bound_trace(n);
}

void Estimator::bound_trace(int n) {
    double* P = P_.data();
    const double t = trace_of(P, n);
    if (t > trace_max_) {
        const double s = trace_max_ / t;
        for (int i = 0; i < n; ++i)
            for (int j = 0; j < n; ++j) P[i * S + j] *= s;
        trace_ = trace_of(P, n);
    } else {
        trace_ = t;
    }
}

void Estimator::shift(double y, double u) {
    for (int i = n_ - 1; i >= 2; --i) phi_[i] = phi_[i - 2];
    phi_[0] = -y;
    phi_[1] = u;
}

} // namespace selftune::sim
