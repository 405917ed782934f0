// Recursive least squares with forgetting, a covariance bound and a guard on the covariance.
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
                     const std::vector<double>& theta0, bool frozen, const EstimatorOptions& options)
    : m_(2 * order), n_(2 * order + (options.offset ? 1 : 0)), lambda_(forgetting), directional_(directional),
      p0_(p0), trace_max_(trace_max), frozen_(frozen), differenced_(options.differenced),
      information_min_(options.information_min) {
    for (int i = 0; i < m_ && i < static_cast<int>(theta0.size()); ++i) theta_[i] = theta0[i];
    for (int i = 0; i < n_; ++i) P_[i * S + i] = p0;
    // The constant term's regressor is 1 for ever.
    if (options.offset) phi_[m_] = 1.0;
    trace_ = trace_of(P_.data(), n_);
}

bool positive_definite(const double* P, int n, int stride) {
    double L[Estimator::kMaxParams][Estimator::kMaxParams];
    double d[Estimator::kMaxParams];
    for (int j = 0; j < n; ++j) {
        double dj = P[j * stride + j];
        for (int k = 0; k < j; ++k) dj -= L[j][k] * L[j][k] * d[k];
        if (!(dj > 0.0) || !std::isfinite(dj)) return false;
        d[j] = dj;
        for (int i = j + 1; i < n; ++i) {
            double s = P[i * stride + j];
            for (int k = 0; k < j; ++k) s -= L[i][k] * L[j][k] * d[k];
            L[i][j] = s / dj;
            if (!std::isfinite(L[i][j])) return false;
        }
    }
    return true;
}

void Estimator::update(double y) {
    const long long k = updates_++;
    if (frozen_ || !std::isfinite(y)) return;
    const std::array<double, kMaxParams> before = theta_;
    if (differenced_) y -= y_last_;
    if (n_ == 4)
        update_fixed<4>(y);
    else if (n_ == 6)
        update_fixed<6>(y);
    else
        update_general(y);
    guard(before, k);
}

// A covariance that has overflowed, or lost positive definiteness to rounding (its update subtracts two
// terms of the order of P, so a P grown far beyond 1/|φ|² keeps none of the digits that make it definite),
// no longer weights the data: it starts again from p0·I, as at the beginning of the run. The estimate
// itself stays, unless the update made it non-finite.
void Estimator::guard(const std::array<double, kMaxParams>& before, long long k) {
    bool theta_ok = true;
    for (int i = 0; i < n_; ++i) theta_ok = theta_ok && std::isfinite(theta_[i]);
    if (!theta_ok) {
        theta_ = before;
        if (theta_failures_++ == 0) first_theta_failure_ = k;
    }
    if (!theta_ok || !positive_definite(P_.data(), n_, S)) [[unlikely]] {
        P_.fill(0.0);
        for (int i = 0; i < n_; ++i) P_[i * S + i] = p0_;
        trace_ = trace_of(P_.data(), n_);
        if (resets_++ == 0) first_reset_ = k;
    }
    if (ratio_ < information_min_) ++uninformative_;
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
        ratio_ = r / (1.0 + r);
        for (int i = 0; i < N; ++i) theta_[i] += Pphi[i] / (1.0 + r) * err;
        if (r > 1e-12) {
            const double eps = lambda_ - (1.0 - lambda_) / r;
            const double den = 1.0 / eps + r;
            for (int i = 0; i < N; ++i)
                for (int j = 0; j < N; ++j) P[i * S + j] -= Pphi[i] * Pphi[j] / den;
        }
    } else {
        const double den = lambda_ + r;
        ratio_ = r / den;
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
        ratio_ = r / (1.0 + r);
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
        ratio_ = r / den;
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
    const double ry = differenced_ ? y - y_last_ : y;
    const double ru = differenced_ ? u - u_last_ : u;
    y_last_ = y;
    u_last_ = u;
    for (int i = m_ - 1; i >= 2; --i) phi_[i] = phi_[i - 2];
    phi_[0] = -ry;
    phi_[1] = ru;
}

} // namespace selftune::sim
