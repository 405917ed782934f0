// Identification from data: the true model back from noise-free data of every order and delay, an honest
// fit on noisy data, the loop's RLS over the same data, and the data the fit refuses.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "studies/identify.hpp"

using namespace selftune::sim;

namespace {

// A pseudo-random binary sequence of ±1, each level held for `hold` samples.
std::vector<double> prbs(std::size_t n, int hold, unsigned seed) {
    // The generator is seeded on every call, so equal arguments give the same sequence and the
    // tests are repeatable.
    std::mt19937 rng(seed);
    std::vector<double> u(n);
    double level = 1.0;
    for (std::size_t k = 0; k < n; ++k) {
        // Position 0 is a multiple of hold, so the first level is drawn here too and the initial
        // 1.0 never reaches u. The hold must be positive, since it is the divisor.
        if (k % static_cast<std::size_t>(hold) == 0) level = (rng() & 1u) ? 1.0 : -1.0;
        u[k] = level;
    }
    return u;
}

// y(k) = -a1 y(k-1) - ... + b1 u(k-1-d) + ... + e(k), from rest.
std::vector<double> respond(const std::vector<double>& theta, int delay, const std::vector<double>& u,
                            double noise_std = 0.0, unsigned seed = 1) {
    // Theta is interleaved as a1, b1, a2, b2, ..., so the order is half its length: four values
    // make order 2, six make order 3.
    const int n = static_cast<int>(theta.size()) / 2;
    std::mt19937 rng(seed);
    // A normal distribution needs a positive deviation. Without noise the 1.0 merely satisfies
    // that, as nothing is drawn from it.
    std::normal_distribution<double> e(0.0, noise_std > 0 ? noise_std : 1.0);
    std::vector<double> y(u.size(), 0.0);
    for (std::size_t k = 0; k < u.size(); ++k) {
        double s = noise_std > 0 ? e(rng) : 0.0;
        for (int i = 1; i <= n; ++i) {
            // Signed indices let times before the start go negative instead of wrapping, and the
            // checks below then count those samples as zero. With delay 2 and k = 2, i = 1 gives
            // ky = 1 and ku = -1, so u[0] first acts on y[3].
            const long long ky = static_cast<long long>(k) - i, ku = ky - delay;
            if (ky >= 0) s -= theta[2 * (i - 1)] * y[static_cast<std::size_t>(ky)];
            if (ku >= 0) s += theta[2 * (i - 1) + 1] * u[static_cast<std::size_t>(ku)];
        }
        // The stored value includes the noise, and later samples feed back on it. That makes e an
        // equation error rather than noise added to a finished output.
        y[k] = s;
    }
    return y;
}

// Hands the scenario's default estimator settings to the callable, so a test spells out just the
// fields it changes.
template <class F>
EstimatorSettings settings(F change) {
    EstimatorSettings s = scenario_defaults().estimator;
    change(s);
    return s;
}

struct ModelCase {
    const char* label;
    std::vector<double> theta;
    int delay;
};
// GoogleTest finds this by argument lookup and prints the label for a parameter instead of its raw
// bytes.
void PrintTo(const ModelCase& c, std::ostream* os) { *os << c.label; }


const std::vector<double> kSecond = {-1.5, 0.12, 0.56, 0.08};              // poles 0.7, 0.8
// (z - 0.7)^3 = z^3 - 2.1 z^2 + 1.47 z - 0.343 gives the values at even positions; the b values
// stand between them.
const std::vector<double> kThird = {-2.1, 0.02, 1.47, 0.05, -0.343, 0.01}; // triple pole 0.7

class IdentifyModels : public ::testing::TestWithParam<ModelCase> {};

TEST_P(IdentifyModels, NoiseFreeDataGiveTheTrueModel) {
    const ModelCase& c = GetParam();
    const ModelStructure m{static_cast<int>(c.theta.size()) / 2, c.delay};
    const auto u = prbs(400, 3, 11);
    const auto y = respond(c.theta, c.delay, u);
    const BatchFit f = fit_batch(u, y, m);
    ASSERT_EQ(f.theta.size(), c.theta.size());
    for (std::size_t i = 0; i < c.theta.size(); ++i) EXPECT_NEAR(f.theta[i], c.theta[i], 1e-9) << "parameter " << i;
    // A row needs all its past samples, so the first ones yield no row: with order 2 and delay 3,
    // u(k-5) must exist and 395 rows remain.
    EXPECT_EQ(f.regression_rows, 400u - static_cast<std::size_t>(m.first_sample()));
    EXPECT_LT(f.residual_std, 1e-9);
    EXPECT_GT(f.fit_percent, 100.0 - 1e-6);
    EXPECT_LE(f.fit_percent, 100.0);
    ASSERT_EQ(f.simulated.size(), y.size());
    for (std::size_t k = 0; k < y.size(); ++k) ASSERT_NEAR(f.simulated[k], y[k], 1e-8) << "k = " << k;

    // The loop's recursive estimator over the same data ends at the same model.
    const RecursiveFit r = fit_recursive(u, y, m, settings([](EstimatorSettings& s) { s.p0 = 1e6; s.trace_max = 1e9; }));
    // Unlike the batch fit, the recursion yields an estimate for every sample, the first included.
    ASSERT_EQ(r.rows(), u.size());
    ASSERT_EQ(r.trace_P.size(), u.size());
    // The tolerance is wider than the batch fit's 1e-9 because recursion from a finite p0 keeps
    // some pull towards its starting estimate.
    for (std::size_t i = 0; i < c.theta.size(); ++i) EXPECT_NEAR(r.row(r.rows() - 1)[i], c.theta[i], 1e-4) << "parameter " << i;
    // The first update sees a regressor of zeros and learns nothing.
    for (std::size_t i = 0; i < c.theta.size(); ++i) EXPECT_EQ(r.row(0)[i], 0.0);
}

TEST_P(IdentifyModels, ANoisyFitIsReportedHonestly) {
    const ModelCase& c = GetParam();
    const ModelStructure m{static_cast<int>(c.theta.size()) / 2, c.delay};
    // With about 5000 rows the standard error of an estimated deviation is near 1/sqrt(2 * 5000),
    // or 1 %, so the 5 % band on the residual below is about five standard errors wide.
    const auto u = prbs(5000, 3, 5);
    const double sigma = 0.02;
    const auto y = respond(c.theta, c.delay, u, sigma, 9);
    const BatchFit f = fit_batch(u, y, m);
    // Equation-error noise: the residual is the noise itself.
    EXPECT_NEAR(f.residual_std, sigma, 0.05 * sigma);
    EXPECT_LT(f.fit_percent, 99.9);
    EXPECT_GT(f.fit_percent, 50.0);
    // The fit is of the simulated output, in which the noise passes through 1/A: it misses y by more than
    // the one-step residual does.
    double e2 = 0.0;
    for (std::size_t k = 0; k < y.size(); ++k) e2 += (y[k] - f.simulated[k]) * (y[k] - f.simulated[k]);
    EXPECT_GT(std::sqrt(e2 / static_cast<double>(y.size())), 1.5 * sigma);
    for (std::size_t i = 0; i < c.theta.size(); ++i) EXPECT_NEAR(f.theta[i], c.theta[i], 0.1) << "parameter " << i;
}

// The labels become part of the test names, so they must be unique and hold just letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, IdentifyModels,
                         ::testing::Values(ModelCase{"second", kSecond, 0}, ModelCase{"second_delay3", kSecond, 3},
                                           ModelCase{"third", kThird, 0}, ModelCase{"third_delay1", kThird, 1}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(Identify, WrongDelayFitsWorse) {
    const auto u = prbs(1000, 3, 2);
    const auto y = respond(kSecond, 2, u);
    EXPECT_GT(fit_batch(u, y, {2, 2}).fit_percent, 99.999);
    // With delay 0 the model sees u(k-1) and u(k-2), while y was made from u(k-3) and u(k-4). The
    // held levels keep these correlated, so the fit gets worse but does not collapse.
    EXPECT_LT(fit_batch(u, y, {2, 0}).fit_percent, 99.0);
}

TEST(Identify, UnitsOfTheSignalsDoNotDecideTheRank) {
    // u in thousands and y in thousandths: columns a million apart in size, still full rank and exact.
    auto u = prbs(300, 2, 3);
    for (double& x : u) x *= 1e3;
    std::vector<double> theta = kSecond;
    // Only the b values carry the units of y over u: 1e-3 / 1e3 = 1e-6, so 0.12 becomes 1.2e-7.
    // The a values relate y to itself and stay.
    theta[1] *= 1e-6;
    theta[3] *= 1e-6;
    auto y = respond(theta, 0, u);
    const BatchFit f = fit_batch(u, y, {2, 0});
    // The tolerance is relative, since an absolute 1e-9 would allow an error of about 1 % in the
    // scaled b values.
    for (std::size_t i = 0; i < theta.size(); ++i) EXPECT_NEAR(f.theta[i], theta[i], 1e-9 * std::abs(theta[i])) << i;
}

struct RefusedCase {
    const char* label;
    std::vector<double> u, y;
    ModelStructure model;
    std::string message;
    // Zero-based index of the offending sample, whereas the message counts rows from 1: row 13 is
    // sample 12. It is empty when the error belongs to no single sample.
    std::optional<std::size_t> sample;
};
void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.label; }


class IdentifyRefuses : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(IdentifyRefuses, WithAMessage) {
    const RefusedCase& c = GetParam();
    try {
        fit_batch(c.u, c.y, c.model);
        FAIL() << "accepted";
    } catch (const IdentifyError& e) {
        // Only the beginning is compared, so a case can stop before a part it does not fix, such
        // as the computed rank.
        EXPECT_EQ(std::string(e.what()).substr(0, c.message.size()), c.message) << e.what();
        EXPECT_EQ(e.sample(), c.sample);
    }
}

// Works on its own copy, so the shared kU and kY stay intact; k must lie inside the vector.
std::vector<double> with(std::vector<double> v, std::size_t k, double x) {
    v[k] = x;
    return v;
}

const std::vector<double> kU = prbs(60, 2, 4);
// Built from kSecond and kU during static initialisation, which follows the order of definition
// within a source file, so both must stay above.
const std::vector<double> kY = respond(kSecond, 0, kU);

// In zero_u the pulse in y keeps the output columns nonzero, leaving the input as the cause. In
// constant_u the columns u(k-1) and u(k-2) are equal, so four parameters meet a rank of at most 3.
INSTANTIATE_TEST_SUITE_P(
    Cases, IdentifyRefuses,
    ::testing::Values(
        // order 2, delay 1: 4 parameters + 2 + 1, and one row more: 8 samples at least.
        RefusedCase{"too_few", std::vector<double>(kU.begin(), kU.begin() + 7), std::vector<double>(kY.begin(), kY.begin() + 7),
                    {2, 1}, "identify: 7 samples are too few for order 2 with delay 1; at least 8 are needed", {}},
        RefusedCase{"nan_y", kU, with(kY, 12, NAN), {2, 0}, "identify: y at row 13 (k = 12) is not finite: nan", 12},
        RefusedCase{"inf_u", with(kU, 0, -INFINITY), kY, {2, 0}, "identify: u at row 1 (k = 0) is not finite: -inf", 0},
        RefusedCase{"lengths", kU, std::vector<double>(kY.begin(), kY.end() - 1), {2, 0}, "identify: u has 60 samples but y has 59", {}},
        RefusedCase{"zero_u", std::vector<double>(60, 0.0), with(std::vector<double>(60, 0.0), 30, 1.0), {2, 0},
                    "identify: u does not excite the process enough", {}},
        RefusedCase{"constant_u", std::vector<double>(60, 1.0), respond(kSecond, 0, std::vector<double>(60, 1.0)), {2, 0},
                    "identify: u does not excite the process enough for order 2: the regression has rank", {}},
        RefusedCase{"order", kU, kY, {4, 0}, "identify: order must be 2 or 3, got 4", {}},
        RefusedCase{"delay", kU, kY, {2, -1}, "identify: delay must be at least 0, got -1", {}}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(Identify, JustEnoughSamplesFit) {
    // A hold of 1 lets the level change at every sample, which so short a record needs to excite
    // all four parameters.
    const auto u = prbs(8, 1, 21);
    const auto y = respond(kSecond, 1, u);
    const BatchFit f = fit_batch(u, y, {2, 1});
    // Order 2 with delay 1 uses up three samples, so 8 - 3 = 5 rows face 4 parameters.
    EXPECT_EQ(f.regression_rows, 5u);
    for (std::size_t i = 0; i < kSecond.size(); ++i) EXPECT_NEAR(f.theta[i], kSecond[i], 1e-8);
}

TEST(Identify, RecursiveSettingsAreChecked) {
    const auto u = prbs(50, 2, 1);
    const auto y = respond(kSecond, 0, u);
    // The scenario's ranges: forgetting in [0.5, 1], p0 in [1e-6, 1e12].
    for (const double forgetting : {0.0, 0.3, 1.01})
        EXPECT_THROW(fit_recursive(u, y, {2, 0}, settings([=](EstimatorSettings& s) { s.forgetting = forgetting; })),
                     IdentifyError)
            << forgetting;
    EXPECT_THROW(fit_recursive(u, y, {2, 0}, settings([](EstimatorSettings& s) { s.p0 = 1e13; })), IdentifyError);
    EXPECT_THROW(fit_recursive(u, y, {2, 0}, settings([](EstimatorSettings& s) { s.p0 = -1.0; })), IdentifyError);
    // Order 3 has six parameters, but this start has four.
    EXPECT_THROW(fit_recursive(u, y, {3, 0}, settings([](EstimatorSettings& s) { s.theta0 = kSecond; })), IdentifyError);
    EXPECT_THROW(fit_recursive(u, with(y, 3, NAN), {2, 0}), IdentifyError);
    // Started from the true model, noise-free data leave it there.
    const RecursiveFit r = fit_recursive(u, y, {2, 0}, settings([](EstimatorSettings& s) { s.theta0 = kSecond; }));
    // The data start from rest, as the regressor does, so the true model predicts each sample and
    // there is no error to correct; the tolerance covers rounding.
    for (std::size_t k = 0; k < r.rows(); ++k)
        for (std::size_t i = 0; i < 4; ++i) ASSERT_NEAR(r.row(k)[i], kSecond[i], 1e-12) << "k = " << k;
}

} // namespace
