// Recursive least squares with forgetting, a covariance bound and a guard on the covariance; P itself or
// its UD factors; updates skipped by a dead zone or for too little information.
#include "loop/estimator.hpp"

#include <cmath>
#include <cstring>

#include "scenario/scenario.hpp"

namespace selftune::sim {

namespace {
constexpr int S = Estimator::kMaxParams; // row stride of P

// The trace of P, summed from the first diagonal element on.
double trace_of(const double* P, int n) {
    double t = 0.0;
    for (int i = 0; i < n; ++i) t += P[i * S + i];
    return t;
}

// Two doubles operated on at once (GCC's vector extension: one SSE2 register on x86-64): each lane rounds
// exactly as the same operation on one double does, so the results do not depend on the pairing.
using Pair = double __attribute__((vector_size(16)));
inline Pair load_pair(const double* p) {
    Pair v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
inline void store_pair(double* p, Pair v) { std::memcpy(p, &v, sizeof v); }
inline Pair both(double x) { return Pair{x, x}; }

// new P(i, j) = op(P(i, j), (P phi)(i), (P phi)(j)) over the upper triangle of the N x N matrix P (N even),
// mirrored into the lower one. Row i is taken in pairs of columns (j, j+1) from an even j, so that
// (P phi)(j), (P phi)(j+1) is one of the pairs Pphi was formed in; an odd row starts with its diagonal
// element alone.
template <int N, class Op>
void update_triangle(double* P, const double* Pphi, const Pair* pphi, Op op) {
    constexpr int S = Estimator::kMaxParams;
#pragma GCC unroll 8
    for (int i = 0; i < N; ++i) {
        const Pair pi = both(Pphi[i]);
        int j = i;
        if (i % 2) {
            P[i * S + i] = op(both(P[i * S + i]), pi, pi)[0];
            ++j;
        }
#pragma GCC unroll 8
        for (; j < N; j += 2) {
            const Pair v = op(load_pair(P + i * S + j), pi, pphi[j / 2]);
            store_pair(P + i * S + j, v);
            if (j > i) P[j * S + i] = v[0];
            P[(j + 1) * S + i] = v[1];
        }
    }
}

} // namespace

Estimator::Estimator(int order, const EstimatorSettings& s, const std::vector<double>& theta0)
    : m_(2 * order), n_(2 * order + (s.offset ? 1 : 0)), lambda_(s.forgetting), directional_(s.directional),
      p0_(s.p0), trace_max_(s.trace_max), frozen_(s.frozen), differenced_(s.differenced),
      information_min_(s.information_min), ud_(s.method == "ud"), dead_zone_(s.dead_zone),
      skip_uninformative_(s.skip_uninformative), skipping_(s.dead_zone > 0.0 || s.skip_uninformative) {
    for (int i = 0; i < m_ && i < static_cast<int>(theta0.size()); ++i) theta_[i] = theta0[i];
    reset_covariance();
    // The constant term's regressor is 1 for ever.
    if (s.offset) phi_[m_] = 1.0;
}

// P = p0·I: with ud, U = I and D = p0.
void Estimator::reset_covariance() {
    P_.fill(0.0);
    if (ud_) {
        for (int i = 0; i < n_; ++i) D_[i] = p0_;
    } else {
        for (int i = 0; i < n_; ++i) P_[i * S + i] = p0_;
    }
    trace_ = 0.0;
    for (int i = 0; i < n_; ++i) trace_ += p0_;
}

// P = L D Lᵀ with every pivot d_j finite and positive. An element of L that is not finite needs no test of
// its own: it enters the pivot of its row squared, which then is -inf or NaN and fails there. The pivots
// are taken in order and the first that fails decides.
bool positive_definite_stepwise(const double* P, int n, int stride) {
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
        }
    }
    return true;
}

namespace {

// The same factorisation for a known order, in the same arithmetic, run to its end with one decision at
// the end: the pivots before the first that fails are the stepwise test's, so the decision is its
// decision; what the pivots after it compute from a bad one (an infinity, a NaN) decides nothing more.
// Without a branch per pivot, and with L and D in registers, it is a fraction of the stepwise cost, which
// matters because the guard runs after every update.
template <int N>
bool positive_definite_fixed(const double* P, int stride) {
    // Lt[k][i] = L(i, k): a column of L is a row here, so that the elements below a pivot are formed and
    // divided by it two at a time; P's column j is read as its row j.
    double Lt[N][N];
    double d[N];
    bool ok = true;
#pragma GCC unroll 8
    for (int j = 0; j < N; ++j) {
        double dj = P[j * stride + j];
#pragma GCC unroll 8
        for (int k = 0; k < j; ++k) dj -= Lt[k][j] * Lt[k][j] * d[k];
        ok &= (dj > 0.0) & (dj < INFINITY);
        d[j] = dj;
        double s[N];
#pragma GCC unroll 8
        for (int i = j + 1; i < N; ++i) s[i] = P[j * stride + i];
#pragma GCC unroll 8
        for (int k = 0; k < j; ++k)
#pragma GCC unroll 8
            for (int i = j + 1; i < N; ++i) s[i] -= Lt[k][i] * Lt[k][j] * d[k];
#pragma GCC unroll 8
        for (int i = j + 1; i < N; ++i) Lt[j][i] = s[i] / dj;
    }
    return ok;
}

} // namespace

bool positive_definite(const double* P, int n, int stride) {
    if (n == 4) return positive_definite_fixed<4>(P, stride);
    if (n == 6) return positive_definite_fixed<6>(P, stride);
    return positive_definite_stepwise(P, n, stride);
}

void Estimator::update(double y) {
    const long long k = updates_++;
    if (frozen_ || !std::isfinite(y)) return;
    if (differenced_) y -= y_last_;
    if (!ud_ && n_ == 4) return update_fixed<4>(y, k);
    if (!ud_ && n_ == 6) return update_fixed<6>(y, k);
    const std::array<double, kMaxParams> before = theta_;
    if (ud_)
        update_ud(y);
    else
        update_general(y);
    guard(before, k);
    copy_mirror();
}

// A covariance that has overflowed, or lost positive definiteness to rounding (its update subtracts two
// terms of the order of P, so a P grown far beyond 1/|φ|² keeps none of the digits that make it definite),
// no longer weights the data: it starts again from p0·I, as at the beginning of the run. The estimate
// itself stays, unless the update made it non-finite.
void Estimator::guard(const std::array<double, kMaxParams>& before, long long k) {
    bool theta_ok = true;
    for (int i = 0; i < n_; ++i) theta_ok = theta_ok && std::isfinite(theta_[i]);
    if (!theta_ok) theta_ = before;
    guarded(theta_ok, theta_ok && (ud_ ? ud_ok() : positive_definite(P_.data(), n_, S)), k);
}

// What the guard found after update k, acted on and counted: a non-finite estimate (the caller kept the one
// before), a covariance that starts again from p0·I.
void Estimator::guarded(bool theta_ok, bool covariance_ok, long long k) {
    if (!theta_ok && theta_failures_++ == 0) first_theta_failure_ = k;
    if (!covariance_ok) [[unlikely]] {
        reset_covariance();
        if (resets_++ == 0) first_reset_ = k;
    }
    if (ratio_ < information_min_) ++uninformative_;
}

// The update for a model of N parameters, in the general update's evaluation order, with the guard. P
// stays exactly symmetric: it starts diagonal, and element (i, j) and element (j, i) come from the same
// operands, in the same order (a product of two numbers does not depend on their order). So only the upper
// triangle is computed, and the general update's symmetrising pass, m = 0.5 (P(i,j) + P(j,i)), gives back
// P(i,j) itself, except that the doubling overflows for |P(i,j)| >= 2^1023 and makes it infinite; only that
// is done here. The argument needs numbers without NaN in P phi, which phi' P phi (r) shows: with a NaN
// there, the general update runs. The guard makes guard()'s decisions without its copy of the estimate:
// the new estimate is formed aside and taken only when it is finite.
template <int N>
void Estimator::update_fixed(double y, long long k) {
    static_assert(N % 2 == 0);
    double* P = P_.data();
    // P phi, row i of P taken as its column i (the same numbers, P being symmetric), two rows at a time:
    // each sum runs over j in the general update's order.
    Pair pphi[N / 2];
#pragma GCC unroll 8
    for (int h = 0; h < N / 2; ++h) pphi[h] = Pair{0.0, 0.0};
#pragma GCC unroll 8
    for (int j = 0; j < N; ++j) {
        const Pair f = both(phi_[j]);
#pragma GCC unroll 8
        for (int h = 0; h < N / 2; ++h) pphi[h] += load_pair(P + j * S + 2 * h) * f;
    }
    double Pphi[N];
#pragma GCC unroll 8
    for (int h = 0; h < N / 2; ++h) store_pair(Pphi + 2 * h, pphi[h]);
    double r = 0.0; // phi' P phi
    for (int i = 0; i < N; ++i) r += phi_[i] * Pphi[i];
    if (std::isnan(r)) [[unlikely]] {
        const std::array<double, kMaxParams> before = theta_;
        update_general(y);
        guard(before, k);
        copy_mirror();
        return;
    }
    double err = y;
    for (int i = 0; i < N; ++i) err -= phi_[i] * theta_[i];
    if (skipping_ && skip(err, r)) [[unlikely]] {
        guard(theta_, k);
        return;
    }

    // The new estimate aside: it is taken only when it is finite.
    Pair theta[N / 2];
    bool changed = true;
    if (directional_) {
        ratio_ = r / (1.0 + r);
        const Pair gain = both(1.0 + r), e = both(err);
#pragma GCC unroll 8
        for (int h = 0; h < N / 2; ++h) theta[h] = load_pair(theta_.data() + 2 * h) + pphi[h] / gain * e;
        changed = r > 1e-12;
        if (changed) {
            const double eps = lambda_ - (1.0 - lambda_) / r;
            const Pair den = both(1.0 / eps + r);
            update_triangle<N>(P, Pphi, pphi, [den](Pair p, Pair a, Pair b) { return p - a * b / den; });
        }
    } else {
        const double d = lambda_ + r;
        ratio_ = r / d;
        const Pair den = both(d), e = both(err), lambda = both(lambda_);
#pragma GCC unroll 8
        for (int h = 0; h < N / 2; ++h) theta[h] = load_pair(theta_.data() + 2 * h) + pphi[h] / den * e;
        update_triangle<N>(P, Pphi, pphi, [den, lambda](Pair p, Pair a, Pair b) { return (p - a * b / den) / lambda; });
    }
    // The guard, as guard() makes it: a non-finite estimate is not taken and P starts again.
    Pair zero{0.0, 0.0};
#pragma GCC unroll 8
    for (int h = 0; h < N / 2; ++h) zero += theta[h] - theta[h]; // 0 for finite numbers, NaN otherwise
    if (!(zero[0] == 0.0 && zero[1] == 0.0)) [[unlikely]] {
        guarded(false, false, k);
        return;
    }
#pragma GCC unroll 8
    for (int h = 0; h < N / 2; ++h) store_pair(theta_.data() + 2 * h, theta[h]);
    if (mirror_)
#pragma GCC unroll 8
        for (int h = 0; h < N / 2; ++h) store_pair(mirror_ + 2 * h, theta[h]);
    if (changed) {
        double big = 0.0;
        for (int i = 0; i < N; ++i)
            for (int j = i + 1; j < N; ++j) {
                const double a = std::fabs(P[i * S + j]);
                big = a > big ? a : big; // a NaN stays out
            }
        if (big >= 0x1p1023) [[unlikely]] {
            for (int i = 0; i < N; ++i)
                for (int j = i + 1; j < N; ++j)
                    if (std::fabs(P[i * S + j]) >= 0x1p1023) P[j * S + i] = P[i * S + j] = std::copysign(INFINITY, P[i * S + j]);
        }
    }
    bound_trace(N);
    guarded(true, positive_definite_fixed<N>(P, S), k);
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
    if (skipping_ && skip(err, r)) [[unlikely]]
        return;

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

// An update that would teach the estimate nothing is left out: θ and P stay as they were, so neither the
// prediction error of a quiet loop (noise, the remains of a load) nor the forgetting of a loop without
// excitation moves them. err is the prediction error y - φᵀθ, r = φᵀPφ.
bool Estimator::skip(double err, double r) {
    ratio_ = r / ((directional_ ? 1.0 : lambda_) + r);
    if (skip_uninformative_ && ratio_ < information_min_) {
        ++skipped_uninformative_;
        return true;
    }
    if (std::fabs(err) <= dead_zone_) {
        ++skipped_dead_zone_;
        return true;
    }
    return false;
}

// Bierman's update of the factors of P = U D Uᵀ to those of P - PφφᵀP / (alpha0 + φᵀPφ), from f = Uᵀφ
// and v = D f; b receives Pφ. The partial sums alpha_j = alpha0 + Σ_{i<=j} v_i f_i move monotonically
// from alpha0 to alpha0 + φᵀPφ and never change sign when both ends have the same one, so every new d_j =
// d_j alpha_{j-1} / alpha_j is positive: P stays positive definite by construction. (alpha0 < 0 with
// alpha0 + φᵀPφ < 0 is the rank-one increase of directional forgetting.)
void Estimator::bierman(double alpha0, const double* f, const double* v, double* b) {
    const int n = n_;
    double* U = P_.data();
    double alpha = alpha0;
    for (int j = 0; j < n; ++j) {
        const double before = alpha;
        alpha += v[j] * f[j];
        D_[j] *= before / alpha;
        const double p = -f[j] / before;
        for (int i = 0; i < j; ++i) {
            const double u = U[i * S + j];
            U[i * S + j] = u + b[i] * p;
            b[i] += u * v[j];
        }
        b[j] = v[j];
    }
}

// The update on the UD factors: the same estimate as update_general (to rounding), the same forgetting
// and trace bound, with a covariance that stays symmetric and positive definite by construction.
void Estimator::update_ud(double y) {
    const int n = n_;
    const double* U = P_.data();
    double f[kMaxParams], v[kMaxParams], b[kMaxParams];
    for (int j = 0; j < n; ++j) {
        double s = phi_[j];
        for (int i = 0; i < j; ++i) s += U[i * S + j] * phi_[i];
        f[j] = s;
        v[j] = D_[j] * s;
    }
    double r = 0.0; // phi' P phi = f' D f
    for (int j = 0; j < n; ++j) r += f[j] * v[j];
    double err = y;
    for (int i = 0; i < n; ++i) err -= phi_[i] * theta_[i];
    if (skipping_ && skip(err, r)) return;

    double den;
    if (directional_) {
        den = 1.0 + r;
        ratio_ = r / den;
        const double eps = r > 1e-12 ? lambda_ - (1.0 - lambda_) / r : 0.0;
        if (eps != 0.0) {
            bierman(1.0 / eps, f, v, b);
        } else {
            // P stays; b = Pφ = U v.
            for (int i = 0; i < n; ++i) {
                double s = v[i];
                for (int j = i + 1; j < n; ++j) s += U[i * S + j] * v[j];
                b[i] = s;
            }
        }
    } else {
        den = lambda_ + r;
        ratio_ = r / den;
        bierman(lambda_, f, v, b);
        for (int j = 0; j < n; ++j) D_[j] /= lambda_;
    }
    for (int i = 0; i < n; ++i) theta_[i] += b[i] / den * err;

    // trace(P) = Σ_j d_j (1 + Σ_{i<j} U_ij²); the bound scales D.
    double t = 0.0;
    for (int j = 0; j < n; ++j) {
        double c = 1.0;
        for (int i = 0; i < j; ++i) c += U[i * S + j] * U[i * S + j];
        t += D_[j] * c;
    }
    if (t > trace_max_) {
        const double s = trace_max_ / t;
        for (int j = 0; j < n; ++j) D_[j] *= s;
        t *= s;
    }
    trace_ = t;
}

// The UD factors are usable: every d_j finite and positive, U finite, and P = U D Uᵀ finite (its trace).
bool Estimator::ud_ok() const {
    bool ok = trace_ < INFINITY;
    for (int j = 0; j < n_; ++j) {
        ok = ok && D_[j] > 0.0 && D_[j] < INFINITY;
        for (int i = 0; i < j; ++i) ok = ok && std::isfinite(P_[i * S + j]);
    }
    return ok;
}

double Estimator::ud_covariance(int i, int j) const {
    const int lo = i > j ? i : j;
    double s = 0.0;
    for (int k = lo; k < n_; ++k) {
        const double ui = k == i ? 1.0 : P_[i * S + k];
        const double uj = k == j ? 1.0 : P_[j * S + k];
        s += ui * D_[k] * uj;
    }
    return s;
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


} // namespace selftune::sim
