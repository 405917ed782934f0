// The ultimate-point routines: the candidate windows, the selection ladder, the fallback and NaN handling.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <random>
#include <vector>

#include "ultimate_point.hpp"

using namespace selftune;

namespace {

const double kPi = std::acos(-1.0);

struct Case2 {
    const char* what;
    double a1, a2, b1, b2;
    double Ku, Tu; // with T0 = 1
    int status;
};

const Case2 kCases2[] = {
    {"complex wins, real rejected", -1.25, 0.5, 0.25, 0.125, 4.0, 2 * kPi / std::acos(0.125), 0},
    {"both valid: complex taken", 0, 1.5, 0.5, -0.5, 1.0, 2 * kPi / std::acos(-0.25), 0},
    {"both valid, real smaller: complex still taken", 1, -2, -0.25, 1, 3.0, 2 * kPi / std::acos(-0.125), 0},
    {"negative complex loses to positive real", 0, 0, 0.5, -0.5, 1.0, 2.0, 0},
    {"both negative: complex taken", 0, 1.5, -0.5, 0.5, -1.0, 2 * kPi / std::acos(-0.25), 0},
    {"b2 = 0: only a negative real candidate", 1.5, 0, 0.5, 0, -1.0, 2.0, 0},
    {"poles 0 and -1", 0.5, 0, 1, 0, 0.5, 2.0, 0},
    {"c exactly -1 accepted", 1, 0.5, 0.5, 0.25, 2.0, 2.0, 0},
    {"c exactly 1 rejected, real rejected", -3, 0.5, 0.5, 0.25, 1.0, 2.0, 1},
    {"no numerator", 0.3, -0.2, 0, 0, 1.0, 2.0, 1},
};

TEST(UltimatePoint2, TableOfCases) {
    for (const auto& c : kCases2) {
        double Ku = -99, Tu = -99;
        const int st = ultimate_point2({c.a1, c.b1, c.a2, c.b2}, 1.0, &Ku, &Tu);
        EXPECT_EQ(st, c.status) << c.what;
        EXPECT_DOUBLE_EQ(Ku, c.Ku) << c.what;
        EXPECT_NEAR(Tu, c.Tu, 1e-12) << c.what;
    }
}

TEST(UltimatePoint2, SecondPoleAtPlusOrMinusOneKeepsRealCandidate) {
    // b2 = 0 removes the complex candidate; then Kr = (1 - a1 + a2)/b1 and the second pole
    // v = 1 - a1 - Kr*b1 = -a2, so a2 = -1 puts it at +1 and a2 = 1 at -1.
    for (double a2 : {-1.0, 1.0}) {
        double Ku, Tu;
        EXPECT_EQ(ultimate_point2({0.3, 0.5, a2, 0.0}, 1.0, &Ku, &Tu), 0) << a2;
        EXPECT_DOUBLE_EQ(Ku, (1.0 - 0.3 + a2) / 0.5);
        EXPECT_DOUBLE_EQ(Tu, 2.0);
    }
}

TEST(UltimatePoint2, T0OnlyScalesThePeriod) {
    double Ku, Tu;
    ultimate_point2({-1.25, 0.25, 0.5, 0.125}, 0.0, &Ku, &Tu);
    EXPECT_EQ(Tu, 0.0);
    ultimate_point2({-1.25, 0.25, 0.5, 0.125}, -2.0, &Ku, &Tu);
    EXPECT_NEAR(Tu, -2.0 * 2 * kPi / std::acos(0.125), 1e-12);
}

// At a complex result the closed loop z^n + ... + K*B has a root on the unit circle at angle 2*pi*T0/Tu;
// at a real result a root at -1.
template <int N>
std::complex<double> closed_loop(const double* a, const double* b, double K, std::complex<double> z) {
    std::complex<double> p = std::pow(z, N);
    for (int i = 0; i < N; ++i) p += (a[i] + K * b[i]) * std::pow(z, N - 1 - i);
    return p;
}

TEST(UltimatePoint, RandomModelsPutAPoleOnTheUnitCircle) {
    std::mt19937_64 rng(2024);
    std::uniform_real_distribution<double> u(-1.5, 1.5);
    int found2 = 0, found3 = 0;
    for (int n = 0; n < 2000; ++n) {
        double a[3] = {u(rng), u(rng), u(rng)}, b[3] = {u(rng), u(rng), u(rng)};
        double Ku, Tu;
        if (ultimate_point2({a[0], b[0], a[1], b[1]}, 1.0, &Ku, &Tu) == 0) {
            ++found2;
            const std::complex<double> z = std::polar(1.0, 2 * kPi / Tu);
            EXPECT_LT(std::abs(closed_loop<2>(a, b, Ku, z)), 1e-9) << n;
            EXPECT_NE(Ku, 0.0);
        }
        if (ultimate_point3({a[0], b[0], a[1], b[1], a[2], b[2]}, 1.0, &Ku, &Tu) == 0) {
            ++found3;
            const std::complex<double> z = std::polar(1.0, 2 * kPi / Tu);
            EXPECT_LT(std::abs(closed_loop<3>(a, b, Ku, z)), 1e-8) << n;
            EXPECT_NE(Ku, 0.0);
        }
    }
    EXPECT_GT(found2, 500);
    EXPECT_GT(found3, 500);
}

struct Case3 {
    const char* what;
    double a1, a2, a3, b1, b2, b3;
    double Ku, Tu;
    int status;
};

const Case3 kCases3[] = {
    {"two valid complex candidates: K0 first", 0, 1, 0.5, 0.5, 0, -0.5, 0.5, 4.0, 0},
    {"two negative complex candidates: K0 first", 0, 1.5, 0.5, 0, 0.5, 0.5, -3.0, 3.0, 0},
    {"qa = 0 reduces to the second-order case", -1.25, 0.5, 0, 0.25, 0.125, 0, 4.0, 2 * kPi / std::acos(0.125), 0},
    {"real candidate with remaining poles at 0", 0.5, 0, 0, 1, 0, 0, 0.5, 2.0, 0},
    {"pure three-step delay", 0, 0, 0, 0, 0, 1, -1.0, 3.0, 0},
    {"no numerator", 0.1, 0.2, 0.3, 0, 0, 0, 1.0, 2.0, 1},
};

TEST(UltimatePoint3, TableOfCases) {
    for (const auto& c : kCases3) {
        double Ku = -99, Tu = -99;
        const int st = ultimate_point3({c.a1, c.b1, c.a2, c.b2, c.a3, c.b3}, 1.0, &Ku, &Tu);
        EXPECT_EQ(st, c.status) << c.what;
        EXPECT_NEAR(Ku, c.Ku, 1e-12) << c.what;
        EXPECT_NEAR(Tu, c.Tu, 1e-9) << c.what;
    }
}

TEST(UltimatePoint3, RemainingRealPoleAtOneRejectsAtMinusOneKeeps) {
    // No complex candidate (b2 = b3 = 0 gives qa = 0 and qb = 0 when a3 = 0): the real candidate alone.
    // With b1 = 1, a3 = 0: Kr = (a1 - 1 - a2)/(-1), p = a2, q = 0, remaining poles 0 and -a2.
    for (double a2 : {-1.0, 1.0}) {
        double Ku, Tu;
        const int st = ultimate_point3({0.2, 1.0, a2, 0.0, 0.0, 0.0}, 1.0, &Ku, &Tu);
        if (a2 == -1.0) { // remaining pole at +1: rejected
            EXPECT_EQ(st, 1);
            EXPECT_EQ(Ku, 1.0);
        } else { // remaining pole at -1: kept
            EXPECT_EQ(st, 0);
            EXPECT_DOUBLE_EQ(Ku, -(0.2 - 1.0 - a2));
            EXPECT_EQ(Tu, 2.0);
        }
    }
}

TEST(UltimatePoint, NanInAnyCoefficientFallsBack) {
    // Whichever coefficient is NaN, of either model order: the fallback Ku = 1, Tu = 2 T0.
    struct Case {
        int order;
        std::vector<double> model; // a1 a2 [a3] b1 b2 [b3]
        double T0;
    };
    const Case cases[] = {{2, {-1.25, 0.5, 0.25, 0.125}, 0.5}, {3, {0, 1, 0.5, 0.5, 0, -0.5}, 1.0}};
    for (const Case& c : cases) {
        for (size_t k = 0; k < c.model.size(); ++k) {
            std::vector<double> m = c.model;
            m[k] = std::nan("");
            double Ku = 0, Tu = 0;
            const int st = c.order == 2 ? ultimate_point2({m[0], m[2], m[1], m[3]}, c.T0, &Ku, &Tu)
                                        : ultimate_point3({m[0], m[3], m[1], m[4], m[2], m[5]}, c.T0, &Ku, &Tu);
            EXPECT_EQ(st, 1) << "order " << c.order << ", coefficient " << k;
            EXPECT_EQ(Ku, 1.0) << "order " << c.order << ", coefficient " << k;
            EXPECT_EQ(Tu, 2.0 * c.T0) << "order " << c.order << ", coefficient " << k;
        }
    }
}

} // namespace
