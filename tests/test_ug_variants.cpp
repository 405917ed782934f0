// The PI, PD, filtered-derivative, four-point, modified-rule and parameter blocks of the ultimate-gain
// family: worked examples through the plug-ins, identities of each rule on random models, the third-order
// twins, and the NaN paths of a zero sample period or filter factor.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <random>
#include <string>
#include <vector>

#include "block.hpp"
#include "support.hpp"
#include "ultimate_point.hpp"

namespace selftune {
namespace {

using Vec = std::vector<double>;
using cplx = std::complex<double>;

using test::design;    // the registry's design routine, the same source the plug-in is built from
using test::run_block; // one step of the real plug-in

// The third-order input with a3 = b3 = 0 for a second-order one [a1, b1, a2, b2, T0, (N)].
Vec as_third_order(const Vec& in2) {
    Vec in3(in2.begin(), in2.begin() + 4);
    in3.push_back(0.0);
    in3.push_back(0.0);
    in3.insert(in3.end(), in2.begin() + 4, in2.end());
    return in3;
}

// Agreement to three significant digits, as the worked examples are given.
bool three_digits(double got, double want) {
    if (want == 0.0) return got == 0.0;
    const double unit = std::pow(10.0, std::floor(std::log10(std::fabs(want))) - 2.0);
    return std::fabs(got - want) <= 0.5 * unit * (1.0 + 1e-9);
}

const Vec kModel = {-1.25, 0.25, 0.5, 0.125, 1.0};  // Ku = 4, Tu = 2 pi / acos(0.125)
const Vec kNoGain = {0.7, 0.0, -0.2, 0.0, 1.0};     // b1 = b2 = 0: fallback Ku = 1, Tu = 2

struct Example {
    const char* block; // second-order name; its twin "ug3_..." is run on the same model
    Vec in;            // second-order input
    Vec want;
    bool exact; // true: up to a few units in the last place; false: to three significant digits
};

Vec with_n(const Vec& in, double N) {
    Vec v = in;
    v.push_back(N);
    return v;
}

const Vec kFallback = {0.3, 0.0, -0.2, 0.0, 1.0}; // no numerator either: Ku = 1, Tu = 2, KP = 0.6, TI = 1, TD = 0.25

const Example kExamples[] = {
    {"ug2_back", kModel, {4.81, -5.01, 1.30, -1, 0}, false},
    {"ug2_fore", kModel, {3.70, -3.90, 1.30, -1, 0}, false},
    {"ug2_bilin", kModel, {4.26, -4.46, 1.30, -1, 0}, false},
    {"ug2_back", kFallback, {1.35, -0.9, 0.15, -1, 0}, true},
    {"ug2_fore", kFallback, {0.75, -0.3, 0.15, -1, 0}, true},
    {"ug2_bilin", kFallback, {1.05, -0.6, 0.15, -1, 0}, true},
    {"ug2_integ", kModel, {2.95, -1.85, 0, -1, 0}, false},
    {"ug2_deriv", kModel, {1.6, 1.95, -0.348, 0, 0, 0}, false},
    {"ug2_filt", with_n(kModel, 10.0), {5.30, -4.18, 0.867, -0.196, -0.804}, false},
    {"ug2_four", kModel, {3.72, -1.97, -1.30, 0.435, 0.217}, false},
    {"ug2_kmod", kModel, {1.10, 4.26, -4.46, 1.30, -1, 0}, false},
    {"ug2_params", kModel, {2.4, 2.17, 0.543}, false},
    {"ug2_integ", kNoGain, {0.9, -0.3, 0, -1, 0}, true},
    {"ug2_deriv", kNoGain, {0.4, 0.44, -0.04, 0, 0, 0}, true},
    {"ug2_filt", with_n(kNoGain, 4.0), {7.0 / 6, -2.0 / 15, 1.0 / 30, -2.0 / 9, -7.0 / 9}, true},
    {"ug2_four", kNoGain, {49.0 / 40, -0.55, -0.15, 0.05, 0.025}, true},
    {"ug2_kmod", kNoGain, {0.6, 1.05, -0.6, 0.15, -1, 0}, true},
    {"ug2_params", kNoGain, {0.6, 1, 0.25}, true},
};

TEST(UltimateVariants, WorkedExamplesThroughThePlugins) {
    for (const Example& ex : kExamples) {
        const std::string twin = std::string("ug3_") + (ex.block + 4);
        for (const auto& [name, in] : {std::pair{std::string(ex.block), ex.in}, std::pair{twin, as_third_order(ex.in)}}) {
            const Vec out = run_block(name, in);
            ASSERT_EQ(out.size(), ex.want.size()) << name;
            EXPECT_TRUE(test::same_bits(out, design(name, in))) << name << ": plug-in and design routine differ";
            for (size_t i = 0; i < out.size(); ++i) {
                if (ex.exact)
                    EXPECT_NEAR(out[i], ex.want[i], 4e-16 * (1.0 + std::fabs(ex.want[i]))) << name << " element " << i;
                else
                    EXPECT_TRUE(three_digits(out[i], ex.want[i])) << name << " element " << i << ": " << out[i];
            }
        }
    }
}

// The ultimate point a block designs from, and the Ziegler–Nichols parameters of it.
struct Zn {
    double Ku, Tu, KP, TI, TD;
};
Zn zn_of(const Vec& in) {
    Zn z{};
    if (in.size() <= 6)
        ultimate_point2({in[0], in[1], in[2], in[3]}, in[4], &z.Ku, &z.Tu);
    else
        ultimate_point3({in[0], in[1], in[2], in[3], in[4], in[5]}, in[6], &z.Ku, &z.Tu);
    z.KP = 0.6 * z.Ku;
    z.TI = 0.5 * z.Tu;
    z.TD = 0.125 * z.Tu;
    return z;
}

// Random models of both orders, with a positive sample period; some fall back (a fifth of the
// second-order ones, over half of the third-order ones), the rest have a candidate.
std::vector<Vec> random_models(int order, int count, bool with_filter, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> a(-1.8, 1.8), b(-1.0, 1.0), t0(0.02, 3.0), n(1.0, 30.0);
    std::vector<Vec> v;
    for (int k = 0; k < count; ++k) {
        Vec in;
        for (int i = 0; i < order; ++i) {
            in.push_back(a(rng));
            in.push_back(b(rng));
        }
        in.push_back(t0(rng));
        if (with_filter) in.push_back(n(rng));
        v.push_back(in);
    }
    return v;
}

double scale(std::initializer_list<double> xs) {
    double s = 0.0;
    for (double x : xs) s = std::fmax(s, std::fabs(x));
    return s;
}

TEST(UltimateVariants, PiAndPdIdentitiesOnRandomModels) {
    for (int order : {2, 3}) {
        const std::string o = std::to_string(order);
        for (const Vec& in : random_models(order, 400, false, 11 + order)) {
            const Zn z = zn_of(in);
            const double T0 = in.back();
            const Vec pi = design("ug" + o + "_integ", in);
            // q0 + q1 is the integral gain per sample, q0 - q1 twice the proportional gain.
            EXPECT_NEAR(pi[0] + pi[1], z.KP * T0 / z.TI, 1e-13 * scale({pi[0], pi[1]}));
            EXPECT_NEAR(pi[0] - pi[1], 2.0 * z.KP, 1e-13 * scale({pi[0], pi[1]}));
            EXPECT_EQ(pi[2], 0.0);
            EXPECT_EQ(pi[3], -1.0);
            EXPECT_EQ(pi[4], 0.0);

            const Vec pd = design("ug" + o + "_deriv", in);
            EXPECT_EQ(pd[0], 0.4 * z.Ku);
            // Proportional on the error (q0 + q1 = r0), derivative gain KP*TD/T0 on y alone.
            EXPECT_NEAR(pd[1] + pd[2], pd[0], 1e-13 * scale({pd[1], pd[2]}));
            EXPECT_NEAR(-pd[2], 0.4 * z.Ku * (0.05 * z.Tu / T0), 1e-13 * std::fabs(pd[2]));
            EXPECT_EQ(pd[3], 0.0);
            EXPECT_EQ(pd[4], 0.0);
            EXPECT_EQ(pd[5], 0.0);
        }
    }
}

// Q(z^-1) = sum q_i z^-i and P(z^-1) = 1 + p1 z^-1 + p2 z^-2 at one point z.
cplx poly(const double* c, int n, cplx zi, bool monic) {
    cplx s = monic ? 1.0 : 0.0, zk = monic ? zi : 1.0;
    for (int i = 0; i < n; ++i, zk *= zi) s += c[i] * zk;
    return s;
}

TEST(UltimateVariants, FilteredDerivativeIsTheTustinPidOnRandomModels) {
    const cplx points[] = {std::polar(1.0, 0.3), std::polar(0.8, 2.0), cplx(0.5, 0.1)};
    for (int order : {2, 3}) {
        for (const Vec& in : random_models(order, 400, true, 21 + order)) {
            const Vec q = design("ug" + std::to_string(order) + "_filt", in);
            const Zn z = zn_of(in);
            const double T0 = in[in.size() - 2], N = in.back();
            const double d = z.TD / N / T0;
            const double alpha = (1.0 - 2.0 * d) / (1.0 + 2.0 * d);
            EXPECT_NEAR(1.0 + q[3] + q[4], 0.0, 1e-15);
            EXPECT_NEAR((q[0] + q[1] + q[2]) / (1.0 + alpha), z.KP * T0 / z.TI, 1e-12 * scale({q[0], q[1], q[2]}));
            // The whole transfer function against KP*(1 + 1/(TI s) + TD s/(1 + (TD/N) s)) under Tustin.
            for (cplx p : points) {
                const cplx zi = 1.0 / p;
                const cplx s = (2.0 / T0) * (1.0 - zi) / (1.0 + zi);
                const cplx want = z.KP * (1.0 + 1.0 / (z.TI * s) + z.TD * s / (1.0 + (z.TD / N) * s));
                const cplx got = poly(q.data(), 3, zi, false) / poly(q.data() + 3, 2, zi, true);
                EXPECT_LE(std::abs(got - want), 1e-10 * (1.0 + std::abs(want))) << "order " << order;
            }
        }
    }
}

TEST(UltimateVariants, FourPointDerivativeOnRandomModels) {
    const cplx points[] = {std::polar(1.0, 0.7), cplx(-0.3, 0.6)};
    for (int order : {2, 3}) {
        for (const Vec& in : random_models(order, 400, false, 31 + order)) {
            const Vec q = design("ug" + std::to_string(order) + "_four", in);
            const Zn z = zn_of(in);
            const double T0 = in.back();
            EXPECT_NEAR((((q[0] + q[1]) + q[2]) + q[3]) + q[4], z.KP * T0 / z.TI,
                        1e-13 * scale({q[0], q[1], q[2], q[3]}));
            EXPECT_EQ(q[4], q[3] / 2.0);
            // (1 - z^-1) Gc: proportional increment, backward-rectangle integral, four-point derivative.
            for (cplx p : points) {
                const cplx zi = 1.0 / p;
                const double dk[] = {1, 2, -6, 2, 1};
                const cplx want = z.KP * ((1.0 - zi) + T0 / z.TI + z.TD / (6.0 * T0) * poly(dk, 5, zi, false));
                EXPECT_LE(std::abs(poly(q.data(), 5, zi, false) - want), 1e-12 * (1.0 + std::abs(want)));
            }
        }
    }
}

TEST(UltimateVariants, ModifiedRuleAndParametersOnRandomModels) {
    for (int order : {2, 3}) {
        const std::string o = std::to_string(order);
        for (const Vec& in : random_models(order, 400, false, 41 + order)) {
            const Zn z = zn_of(in);
            const double T0 = in.back();
            const Vec k = design("ug" + o + "_kmod", in);
            const Vec bilin = design("ug" + o + "_bilin", in);
            // Takahashi's KP*(1 - T0/Tu) makes the numerator the trapezoidal PID's; r0 is KI.
            for (int i = 0; i < 3; ++i) EXPECT_NEAR(k[1 + i], bilin[i], 1e-12 * scale({bilin[0], bilin[1]}));
            EXPECT_NEAR(k[0], 1.2 * z.Ku * T0 / z.Tu, 1e-13 * std::fabs(k[0]));
            EXPECT_EQ(k[4], -1.0);
            EXPECT_EQ(k[5], 0.0);

            const Vec p = design("ug" + o + "_params", in);
            EXPECT_EQ(p, (Vec{z.Ku * 0.6, z.Tu * 0.5, z.Tu * 0.125}));
        }
    }
}

// A second-order model whose complex-pair candidate is positive, built from the gain and the angle.
std::vector<Vec> models_with_complex_gain(int count, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> gain(0.1, 8.0), angle(0.05, 3.0), b(-1.0, 1.0), t0(0.02, 3.0),
        n(0.5, 30.0);
    std::vector<Vec> v;
    while (static_cast<int>(v.size()) < count) {
        const double K = gain(rng), theta = angle(rng), b1 = b(rng), b2 = b(rng);
        if (std::fabs(b2) < 1e-3) continue;
        const double a2 = 1.0 - K * b2, a1 = -2.0 * std::cos(theta) - K * b1;
        v.push_back({a1, b1, a2, b2, t0(rng), n(rng)});
    }
    return v;
}

// Random second-order models whose ultimate point is a positive complex-pair candidate (the routine's
// window passed and the candidate won), with a filter factor.
std::vector<Vec> random_models_with_complex_point(int draws, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(-1.5, 1.5), t(0.01, 2.0);
    std::vector<Vec> v;
    for (int n = 0; n < draws; ++n) {
        const double a1 = u(rng), b1 = u(rng), a2 = u(rng), b2 = u(rng), T0 = t(rng);
        double Ku, Tu;
        if (ultimate_point2({a1, b1, a2, b2}, T0, &Ku, &Tu) != 0 || !(Ku > 0) || Tu == 2.0 * T0) continue;
        v.push_back({a1, b1, a2, b2, T0, 10.0});
    }
    return v;
}

TEST(UltimateVariants, ThirdOrderTwinsMatchBitForBitWithoutThirdTerms) {
    const char* variants[] = {"back", "fore", "bilin", "integ", "deriv", "filt", "four", "kmod", "params"};
    std::vector<Vec> models = models_with_complex_gain(300, 51);
    const std::vector<Vec> drawn = random_models_with_complex_point(500, 11);
    EXPECT_GT(drawn.size(), 50u);
    models.insert(models.end(), drawn.begin(), drawn.end());
    for (const Vec& m : models) {
        double Ku = 0.0, Tu = 0.0;
        ASSERT_EQ(ultimate_point2({m[0], m[1], m[2], m[3]}, m[4], &Ku, &Tu), 0);
        ASSERT_GT(Ku, 0.0);
        ASSERT_GT(Tu, 2.0 * m[4]);
        for (const char* v : variants) {
            const bool filt = std::string(v) == "filt";
            const Vec in2(m.begin(), m.begin() + (filt ? 6 : 5));
            const Vec out2 = design(std::string("ug2_") + v, in2);
            const Vec out3 = design(std::string("ug3_") + v, as_third_order(in2));
            ASSERT_EQ(out2.size(), out3.size());
            for (size_t i = 0; i < out2.size(); ++i) EXPECT_EQ(out2[i], out3[i]) << v << " element " << i;
        }
    }
}

// Expected outputs with NaN where the element must be NaN; every other element exactly as given.
struct NanCase {
    const char* block;
    Vec in; // second-order input
    Vec want;
    Vec in3 = {}; // a third-order model of its own: only the twin runs, on it
};

TEST(UltimateVariants, ZeroSamplePeriodAndZeroFilterFactor) {
    Vec m0 = kModel;
    m0[4] = 0.0; // Ku = 4 stays (the cosine does not depend on T0), Tu = 0
    const NanCase cases[] = {
        {"ug2_back", m0, {NAN, NAN, NAN, -1, 0}},
        {"ug2_fore", m0, {NAN, NAN, NAN, -1, 0}},
        {"ug2_bilin", m0, {NAN, NAN, NAN, -1, 0}},
        {"ug2_back", {}, {NAN, NAN, NAN, -1, 0}, {0, 0.5, 1, 0, 0.5, -0.5, 0.0}},
        {"ug2_fore", {}, {NAN, NAN, NAN, -1, 0}, {0, 0.5, 1, 0, 0.5, -0.5, 0.0}},
        {"ug2_bilin", {}, {NAN, NAN, NAN, -1, 0}, {0, 0.5, 1, 0, 0.5, -0.5, 0.0}},
        {"ug2_integ", m0, {NAN, NAN, 0, -1, 0}},
        {"ug2_deriv", m0, {1.6, NAN, NAN, 0, 0, 0}},
        {"ug2_filt", with_n(m0, 10.0), {NAN, NAN, NAN, NAN, NAN}},
        {"ug2_four", m0, {NAN, NAN, NAN, NAN, NAN}},
        {"ug2_kmod", m0, {NAN, NAN, NAN, NAN, -1, 0}},
        {"ug2_params", m0, {0.6 * 4.0, 0, 0}},
        {"ug2_filt", with_n(kModel, 0.0), {NAN, NAN, NAN, NAN, NAN}},
        {"ug2_filt", with_n(kNoGain, 0.0), {NAN, NAN, NAN, NAN, NAN}},
    };
    for (const NanCase& c : cases) {
        const std::string twin = std::string("ug3_") + (c.block + 4);
        std::vector<std::pair<std::string, Vec>> runs = {{twin, c.in3}};
        if (c.in3.empty()) runs = {{c.block, c.in}, {twin, as_third_order(c.in)}};
        for (const auto& [name, in] : runs) {
            const Vec out = run_block(name, in);
            ASSERT_EQ(out.size(), c.want.size());
            for (size_t i = 0; i < out.size(); ++i) {
                if (std::isnan(c.want[i]))
                    EXPECT_TRUE(std::isnan(out[i])) << name << " element " << i << ": " << out[i];
                else
                    EXPECT_EQ(out[i], c.want[i]) << name << " element " << i;
            }
        }
    }
}

// Each plug-in computes what the registry's design routine computes, on models of the whole range.
TEST(UltimateVariants, PluginsAgreeWithTheDesignRoutines) {
    for (const char* name : {"ug2_integ", "ug2_deriv", "ug2_filt", "ug2_four", "ug2_kmod", "ug2_params", "ug3_integ",
                             "ug3_deriv", "ug3_filt", "ug3_four", "ug3_kmod", "ug3_params"}) {
        const int order = name[2] - '0';
        const bool filt = std::string(name).ends_with("filt");
        for (const Vec& in : random_models(order, 5, filt, 61))
            EXPECT_EQ(run_block(name, in), design(name, in)) << name;
    }
}

} // namespace
} // namespace selftune
