// Recursive least squares of the process model A y = B u in the interleaved layout a1, b1, a2, b2 [, a3, b3]
// that the synthesis blocks read, with exponential or directional forgetting and a bound on trace(P).
#pragma once

#include <array>
#include <vector>

namespace selftune::sim {

class Estimator {
public:
    static constexpr int kMaxParams = 6;

    // order 2 or 3; theta0 empty for zeros.
    Estimator(int order, double forgetting, bool directional, double p0, double trace_max,
              const std::vector<double>& theta0, bool frozen);

    // One step with the newest output y(k); the regressor holds -y(k-1), u(k-1), -y(k-2), u(k-2), ...
    // from the earlier calls of shift().
    void update(double y);
    // Enters y(k) and the applied u(k) into the regressor for the next step.
    void shift(double y, double u);

    int size() const { return n_; }
    const double* theta() const { return theta_.data(); }
    // Element (i, j) of P.
    double covariance(int i, int j) const { return P_[i * kMaxParams + j]; }
    // trace(P) after the latest update.
    double trace() const { return trace_; }

private:
    template <int N>
    void update_fixed(double y);
    void update_general(double y);
    void bound_trace(int n);

    int n_;
    double lambda_;
    bool directional_;
    double trace_max_;
    bool frozen_;
    std::array<double, kMaxParams> theta_{};
    std::array<double, kMaxParams> phi_{};
    std::array<double, kMaxParams * kMaxParams> P_{};
    double trace_ = 0.0;
};

} // namespace selftune::sim
