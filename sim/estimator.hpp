// Recursive least squares of the process model A y = B u in the interleaved layout a1, b1, a2, b2 [, a3, b3]
// that the synthesis blocks read, with exponential or directional forgetting, a bound on trace(P), an
// optional constant term or differenced signals for processes under a constant load, and a guard that
// keeps the covariance positive definite.
#pragma once

#include <array>
#include <vector>

namespace selftune::sim {

// What the estimator adds to the plain model, and how it watches itself.
struct EstimatorOptions {
    bool offset = false;      // a constant term c: A y = B u + c (a constant load, an operating point)
    bool differenced = false; // estimate from Δy(k) = y(k) - y(k-1) and Δu(k): constants drop out
    double information_min = 0.0; // an update below this information ratio counts as uninformative
};

class Estimator {
public:
    static constexpr int kMaxParams = 7; // a1 b1 a2 b2 a3 b3 and the constant term

    // order 2 or 3; theta0 (the model part) empty for zeros.
    Estimator(int order, double forgetting, bool directional, double p0, double trace_max,
              const std::vector<double>& theta0, bool frozen, const EstimatorOptions& options = {});

    // One step with the newest output y(k); the regressor holds -y(k-1), u(k-1), -y(k-2), u(k-2), ...
    // (their increments when differenced, and 1 for the constant term) from the earlier calls of shift().
    void update(double y);
    // Enters y(k) and the applied u(k) into the regressor for the next step.
    void shift(double y, double u);

    // The model part a1 b1 a2 b2 [a3 b3], what the synthesis block reads.
    int size() const { return m_; }
    const double* theta() const { return theta_.data(); }
    // Every estimated parameter: the model part, then the constant term when there is one.
    int parameters() const { return n_; }
    bool has_offset() const { return n_ > m_; }
    double offset() const { return n_ > m_ ? theta_[m_] : 0.0; }

    // The guard: updates after which P was not finite or not positive definite (P was then reset to p0·I),
    // and updates whose estimate came out non-finite (the previous estimate was kept, P reset).
    long long covariance_resets() const { return resets_; }
    long long first_reset() const { return first_reset_; }
    long long estimate_failures() const { return theta_failures_; }
    long long first_estimate_failure() const { return first_theta_failure_; }
    // Updates so far (one per step, frozen or not) and those whose information ratio
    // φᵀPφ / (λ + φᵀPφ) (λ = 1 for directional forgetting) fell below information_min.
    long long updates() const { return updates_; }
    long long uninformative() const { return uninformative_; }
    // Element (i, j) of P.
    double covariance(int i, int j) const { return P_[i * kMaxParams + j]; }
    // trace(P) after the latest update.
    double trace() const { return trace_; }

private:
    template <int N>
    void update_fixed(double y);
    void update_general(double y);
    void bound_trace(int n);
    void guard(const std::array<double, kMaxParams>& theta_before, long long k);

    int m_, n_;
    double lambda_;
    bool directional_;
    double p0_;
    double trace_max_;
    bool frozen_;
    bool differenced_;
    double information_min_;
    double ratio_ = 1.0; // information ratio of the latest update
    double y_last_ = 0.0, u_last_ = 0.0;
    long long updates_ = 0, uninformative_ = 0;
    long long resets_ = 0, first_reset_ = -1, theta_failures_ = 0, first_theta_failure_ = -1;
    std::array<double, kMaxParams> theta_{};
    std::array<double, kMaxParams> phi_{};
    std::array<double, kMaxParams * kMaxParams> P_{};
    double trace_ = 0.0;
};

// Whether the symmetric n×n matrix P (row stride `stride`) is finite and positive definite: its LDLᵀ
// factorisation runs through with every pivot finite and positive.
bool positive_definite(const double* P, int n, int stride);

} // namespace selftune::sim
