// Recursive least squares of the process model A y = B u in the interleaved layout a1, b1, a2, b2 [, a3, b3]
// that the synthesis blocks read, with exponential or directional forgetting, a bound on trace(P), an
// optional constant term or differenced signals for processes under a constant load, a guard that keeps
// the covariance positive definite, and, as options, the covariance carried as UD factors (Bierman's
// update) and updates skipped where they carry no information (a dead zone on the prediction error, a
// floor on the information ratio).
#pragma once

#include <array>
#include <vector>

#include "scenario/scenario.hpp"

namespace selftune::sim {

struct EstimatorSettings;

class Estimator {
public:
    static constexpr int kMaxParams = 7; // a1 b1 a2 b2 a3 b3 and the constant term

    // The settings of a scenario's [estimator] for a model of order 2 or 3 (the order resolved: the
    // settings' 0 means the synthesis block's), starting from theta0 (the model part; empty for zeros), which
    // the caller resolves too (the true model for theta0 = "true").
    Estimator(int order, const EstimatorSettings& settings, const std::vector<double>& theta0);
    // Not copied: a copy would write into the same mirror (mirror_to).
    Estimator(const Estimator&) = delete;
    Estimator& operator=(const Estimator&) = delete;

    // One step with the newest output y(k); the regressor holds -y(k-1), u(k-1), -y(k-2), u(k-2), ...
    // (their increments when differenced, and 1 for the constant term) from the earlier calls of shift().
    void update(double y);
    // Enters y(k) and the applied u(k) into the regressor for the next step.
    void shift(double y, double u) {
        const double ry = differenced_ ? y - y_last_ : y;
        const double ru = differenced_ ? u - u_last_ : u;
        y_last_ = y;
        u_before_ = u_last_;
        u_last_ = u;
        // The older pairs move back one place (written out for the two model orders: a loop of this
        // length would become a call to memmove).
        if (m_ == 4) {
            phi_[3] = phi_[1];
            phi_[2] = phi_[0];
        } else if (m_ == 6) {
            phi_[5] = phi_[3];
            phi_[4] = phi_[2];
            phi_[3] = phi_[1];
            phi_[2] = phi_[0];
        } else {
            for (int i = m_ - 1; i >= 2; --i) phi_[i] = phi_[i - 2];
        }
        phi_[0] = -ry;
        phi_[1] = ru;
    }
    // Replaces the u of the latest shift by the value the actuator actually got.
    void replace_input(double u) {
        phi_[1] = differenced_ ? u - u_before_ : u;
        u_last_ = u;
    }

    // The model part a1 b1 a2 b2 [a3 b3], what the synthesis block reads.
    int size() const { return m_; }
    // Keeps a copy of the model part at `to` (size() elements, valid for the estimator's life), written as
    // the estimate is: the synthesis block's input, which then needs no copy of its own each step.
    void mirror_to(double* to) {
        mirror_ = to;
        copy_mirror();
    }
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
    // Updates skipped (θ and P left as they were): by the dead zone, and for too little information.
    long long skipped_dead_zone() const { return skipped_dead_zone_; }
    long long skipped_uninformative() const { return skipped_uninformative_; }
    // Element (i, j) of P.
    double covariance(int i, int j) const { return ud_ ? ud_covariance(i, j) : P_[i * kMaxParams + j]; }
    // trace(P) after the latest update.
    double trace() const { return trace_; }

private:
    // The update of N parameters with P itself, the guard included (step k).
    template <int N>
    void update_fixed(double y, long long k);
    void update_general(double y);
    void bound_trace(int n);
    bool skip(double err, double r);
    void update_ud(double y);
    void bierman(double alpha0, const double* f, const double* v, double* b);
    bool ud_ok() const;
    double ud_covariance(int i, int j) const;
    void reset_covariance();
    void copy_mirror() {
        if (mirror_)
            for (int i = 0; i < m_; ++i) mirror_[i] = theta_[i];
    }
    void guard(const std::array<double, kMaxParams>& theta_before, long long k);
    void guarded(bool theta_ok, bool covariance_ok, long long k);

    int m_, n_;
    double lambda_;
    bool directional_;
    double p0_;
    double trace_max_;
    bool frozen_;
    bool differenced_;
    double information_min_;
    bool ud_;
    double dead_zone_;
    bool skip_uninformative_;
    bool skipping_; // a dead zone or the information floor is in force
    double ratio_ = 1.0; // information ratio of the latest update
    double y_last_ = 0.0, u_last_ = 0.0;
    double u_before_ = 0.0; // u_last_ before the latest shift
    long long updates_ = 0, uninformative_ = 0, skipped_dead_zone_ = 0, skipped_uninformative_ = 0;
    long long resets_ = 0, first_reset_ = -1, theta_failures_ = 0, first_theta_failure_ = -1;
    std::array<double, kMaxParams> theta_{};
    std::array<double, kMaxParams> phi_{};
    // P, or with ud its factor U above the diagonal (the unit diagonal and the zeros below are implied).
    std::array<double, kMaxParams * kMaxParams> P_{};
    std::array<double, kMaxParams> D_{}; // D of the UD factors
    double trace_ = 0.0;
    double* mirror_ = nullptr;
};

// Whether the symmetric n×n matrix P (row stride `stride`) is finite and positive definite: its LDLᵀ
// factorisation runs through with every pivot finite and positive.
bool positive_definite(const double* P, int n, int stride);
// The same test pivot by pivot, stopping at the first that fails: the definition the fast forms of
// positive_definite for four and six parameters are held to.
bool positive_definite_stepwise(const double* P, int n, int stride);

} // namespace selftune::sim
