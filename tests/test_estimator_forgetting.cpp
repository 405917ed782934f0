// Directional forgetting by what it means, on every form of the estimator (P itself for second- and
// third-order models, with the constant term, and as UD factors): the information matrix R = P^-1 changes
// only along the regressor just received, so directions the data never excite keep the covariance they
// had, and a regressor received over and over keeps a finite memory along itself.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "estimator_settings.hpp"
#include "loop/estimator.hpp"

using selftune::sim::Estimator;
using selftune::sim::EstimatorSettings;

namespace {

using Matrix = std::vector<std::vector<double>>;

struct Form {
    const char* what;
    int order;
    bool offset = false, ud = false;

    EstimatorSettings settings(double lambda, bool directional, double p0) const {
        EstimatorSettings s = selftune::test::estimator(lambda, directional, p0, INFINITY, ud);
        s.offset = offset;
        return s;
    }
};

std::vector<Form> forms() {
    return {{"order 2", 2}, {"order 3", 3}, {"order 2 with a constant term", 2, true},
            {"order 2 as UD factors", 2, false, true}, {"order 3 as UD factors", 3, false, true}};
}

Matrix covariance(const Estimator& e) {
    const int n = e.parameters();
    Matrix P(n, std::vector<double>(n));
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) P[i][j] = e.covariance(i, j);
    return P;
}

// Gauss-Jordan with partial pivoting; the matrices here are small and well conditioned.
Matrix inverse(Matrix a) {
    const size_t n = a.size();
    Matrix inv(n, std::vector<double>(n, 0.0));
    for (size_t i = 0; i < n; ++i) inv[i][i] = 1.0;
    for (size_t c = 0; c < n; ++c) {
        size_t p = c;
        for (size_t r = c + 1; r < n; ++r)
            if (std::fabs(a[r][c]) > std::fabs(a[p][c])) p = r;
        std::swap(a[c], a[p]);
        std::swap(inv[c], inv[p]);
        const double d = a[c][c];
        for (size_t j = 0; j < n; ++j) a[c][j] /= d, inv[c][j] /= d;
        for (size_t r = 0; r < n; ++r)
            if (r != c) {
                const double f = a[r][c];
                for (size_t j = 0; j < n; ++j) a[r][j] -= f * a[c][j], inv[r][j] -= f * inv[c][j];
            }
    }
    return inv;
}

double quadratic(const Matrix& M, const std::vector<double>& v) {
    double s = 0.0;
    for (size_t i = 0; i < v.size(); ++i)
        for (size_t j = 0; j < v.size(); ++j) s += v[i] * M[i][j] * v[j];
    return s;
}

// The regressor the estimator builds from the shifted y and u: -y(k-1), u(k-1), -y(k-2), u(k-2), ... and 1
// for the constant term.
struct Regressor {
    int order;
    bool offset;
    std::vector<double> y, u; // newest first
    std::vector<double> phi() const {
        std::vector<double> p;
        for (int i = 0; i < order; ++i) {
            p.push_back(i < static_cast<int>(y.size()) ? -y[i] : 0.0);
            p.push_back(i < static_cast<int>(u.size()) ? u[i] : 0.0);
        }
        if (offset) p.push_back(1.0);
        return p;
    }
    void shift(Estimator& e, double yk, double uk) {
        e.shift(yk, uk);
        y.insert(y.begin(), yk);
        u.insert(u.begin(), uk);
    }
};

} // namespace

TEST(DirectionalForgetting, DirectionsTheDataNeverExciteKeepTheirCovariance) {
    // A process whose output stays at zero excites only the b directions (and the constant term): the a
    // directions must keep P = p0 and no correlation with anything, while exponential forgetting, which
    // forgets in every direction, inflates them by 1/λ per step.
    const double p0 = 10.0, lambda = 0.95;
    for (const Form& f : forms()) {
        SCOPED_TRACE(f.what);
        Estimator directional(f.order, f.settings(lambda, true, p0), {});
        Estimator exponential(f.order, f.settings(lambda, false, p0), {});
        std::mt19937_64 rng(11);
        std::normal_distribution<double> g(0.0, 1.0);
        for (int k = 0; k < 200; ++k) {
            directional.update(0.0);
            exponential.update(0.0);
            const double u = g(rng);
            directional.shift(0.0, u);
            exponential.shift(0.0, u);
        }
        const Matrix P = covariance(directional);
        for (int a = 0; a < 2 * f.order; a += 2) {
            EXPECT_NEAR(P[a][a], p0, 1e-12 * p0) << "a" << a / 2 + 1;
            for (int j = 0; j < directional.parameters(); ++j) {
                if (j == a) continue;
                EXPECT_NEAR(P[a][j], 0.0, 1e-12 * p0) << "P(a" << a / 2 + 1 << ", " << j << ")";
            }
            EXPECT_GT(exponential.covariance(a, a), 100.0 * p0) << "the fixture must tell the two apart";
        }
        // The excited b directions did learn.
        EXPECT_LT(P[1][1], 0.5 * p0);
    }
}

TEST(DirectionalForgetting, InformationChangesOnlyAlongTheNewestRegressor) {
    // On data that excite every direction, each update changes R = P^-1 by c φ φᵀ and nothing else: for
    // any v orthogonal to φ, vᵀ R v stays. c is at most 1 (no more than the one new sample) and below 1
    // by the forgetting, so it can be negative once φ is well known.
    const double lambda = 0.9;
    for (const Form& f : forms()) {
        SCOPED_TRACE(f.what);
        Estimator e(f.order, f.settings(lambda, true, 10.0), {});
        Regressor reg{f.order, f.offset, {}, {}};
        std::mt19937_64 rng(5);
        std::normal_distribution<double> g(0.0, 1.0);
        double y = 0.0;
        bool some_negative = false, some_positive = false;
        for (int k = 0; k < 60; ++k) {
            const Matrix R = inverse(covariance(e));
            const std::vector<double> phi = reg.phi();
            e.update(y);
            const Matrix R1 = inverse(covariance(e));
            const double u = g(rng);
            reg.shift(e, y, u);
            y = 0.6 * y + u + 0.3 + 0.1 * g(rng);
            double pp = 0.0, scale = 0.0;
            for (double x : phi) pp += x * x;
            if (k < 2 * f.order) continue; // the regressor still holds the zeros of the start
            Matrix D = R1;
            for (size_t i = 0; i < R.size(); ++i)
                for (size_t j = 0; j < R.size(); ++j) {
                    D[i][j] -= R[i][j];
                    scale = std::max(scale, std::fabs(R[i][j]));
                }
            const double c = quadratic(D, phi) / (pp * pp);
            for (size_t i = 0; i < R.size(); ++i)
                for (size_t j = 0; j < R.size(); ++j)
                    ASSERT_NEAR(D[i][j], c * phi[i] * phi[j], 1e-8 * scale) << "step " << k << ", R(" << i << ", " << j << ")";
            EXPECT_LT(c, 1.0) << "step " << k;
            (c < 0 ? some_negative : some_positive) = true;
        }
        EXPECT_TRUE(some_positive && some_negative) << "the fixture should both add and forget information";
    }
}

TEST(DirectionalForgetting, ARepeatedRegressorKeepsAFiniteMemoryAlongIt) {
    // The same regressor over and over: information along it grows until what is forgotten balances the
    // new sample, where φᵀPφ = (1 - λ)/λ (plain least squares would drive it to zero, the covariance
    // "winding down" along φ), and the information across φ stays that of P = p0·I.
    const double lambda = 0.9, p0 = 10.0;
    for (const Form& f : forms()) {
        SCOPED_TRACE(f.what);
        Estimator e(f.order, f.settings(lambda, true, p0), {});
        Regressor reg{f.order, f.offset, {}, {}};
        for (int k = 0; k < f.order; ++k) reg.shift(e, 1.0, 2.0);
        const std::vector<double> phi = reg.phi();
        for (int k = 0; k < 500; ++k) {
            e.update(3.0);
            e.shift(1.0, 2.0);
        }
        const Matrix P = covariance(e);
        EXPECT_NEAR(quadratic(P, phi), (1.0 - lambda) / lambda, 1e-9);
        // A direction across φ: φ with its first two elements swapped and one negated.
        std::vector<double> v(phi.size(), 0.0);
        v[0] = phi[1], v[1] = -phi[0];
        EXPECT_NEAR(quadratic(inverse(P), v), (v[0] * v[0] + v[1] * v[1]) / p0, 1e-9);
    }
}
