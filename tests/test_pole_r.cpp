// Pole placement for a given characteristic polynomial (pole2_r, pole3_r): A P + B Q = D and the set-point
// remainders on random models, the special frequencies and kinds, the port width from nD and its refusals
// through the host, the optional coefficients of D, degenerate models.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <initializer_list>
#include <optional>
#include <limits>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "catalogue.hpp"
#include "support.hpp"
#include "pole/given_polynomial_rules.hpp"
#include "registry.hpp"
#include "settle/settle_family.hpp"
#include "sizing_faults.hpp"

namespace selftune {
namespace {

using test::Poly;
using Vec = std::vector<double>;
using Pair = std::pair<double, double>;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Remainder of n divided by f, both in ascending powers of z^-1 (f's last coefficient nonzero).
Poly poly_rem(Poly n, const Poly& f) {
    const size_t m = f.size() - 1;
    for (size_t i = n.size(); i-- > m;) {
        const double q = n[i] / f[m];
        for (size_t j = 0; j <= m; ++j) n[i - m + j] -= q * f[j];
    }
    n.resize(m);
    return n;
}

double abs_sum(const Poly& p) {
    double s = 0.0;
    for (double c : p) s += std::fabs(c);
    return s;
}

using test::same_bits;
using test::uniform;

// A design problem: model order n (2 or 3), the model interleaved, kind, f1, f2 and all 2n coefficients of D.
struct Problem {
    int n;
    Vec model;
    double kind, f1, f2;
    Vec d;

    Poly A() const { return n == 3 ? Poly{1.0, model[0], model[2], model[4]} : Poly{1.0, model[0], model[2]}; }
    Poly B() const { return n == 3 ? Poly{0.0, model[1], model[3], model[5]} : Poly{0.0, model[1], model[3]}; }
    // The input vector with all of D on the port (nD = 2n - 1).
    Vec input() const {
        Vec in = model;
        in.insert(in.end(), {kind, f1, f2});
        in.insert(in.end(), d.begin(), d.end());
        return in;
    }
    Vec design() const {
        const Vec in = input();
        Vec out(n == 3 ? 8 : 6, 12345.0);
        const double nD = 2 * n - 1;
        (n == 3 ? pole3_r_design : pole2_r_design)(in.data(), out.data(), &nD);
        return out;
    }
};

// The output vector as R, Q, P.
struct Controller {
    Poly R, Q, P;
};
Controller split(int n, const Vec& out) {
    Controller c;
    c.R = {out[0], out[1]};
    c.Q.assign(out.begin() + 2, out.begin() + 2 + n);
    c.P.assign(out.begin() + 2 + n, out.end());
    return c;
}

// Generating polynomial of the set point.
Poly generator(int kind, double x) {
    if (kind == 1) return {1.0, -1.0};
    if (kind == 2) return {1.0, -2.0, 1.0};
    return {1.0, -2.0 * std::cos(x), 1.0};
}

// One step of a block through its plug-in, with nD as the dialog parameter.
Vec via_host(const char* name, double nD, const Vec& in) { return test::run_block(name, in, {{nD}}); }

// Checks A P + B Q = D and that F divides D - B R, both relative to the size of the terms.
void expect_design_holds(const Problem& pb, const Vec& out, const std::string& what) {
    const Controller c = split(pb.n, out);
    EXPECT_EQ(c.P[0], pb.d[0]) << what;
    const Poly AP = test::poly_mul(pb.A(), c.P), BQ = test::poly_mul(pb.B(), c.Q);
    const double scale = abs_sum(pb.A()) * abs_sum(c.P) + abs_sum(pb.B()) * abs_sum(c.Q) + abs_sum(pb.d);
    EXPECT_LT(test::poly_distance(test::poly_add(AP, BQ), pb.d), 1e-13 * scale) << what;

    const int kind = static_cast<int>(pb.kind);
    const Poly BR = test::poly_mul(pb.B(), c.R);
    Poly E = pb.d;
    E.resize(BR.size() > E.size() ? BR.size() : E.size(), 0.0);
    for (size_t i = 0; i < BR.size(); ++i) E[i] -= BR[i];
    const Poly rem = poly_rem(E, generator(kind, 2.0 * std::numbers::pi * pb.f1 * pb.f2));
    const double rscale = (abs_sum(pb.d) + abs_sum(pb.B()) * abs_sum(c.R)) * 8.0;
    EXPECT_LT(test::poly_distance(rem, {}), 1e-13 * rscale) << what << " kind " << kind;
}

// Every test draws its models from an engine of its own, seeded alike.
constexpr unsigned kSeed = 20240611;

// A random model whose design is well conditioned: |Delta|, |B(1)| and M away from zero.
Problem random_problem(std::mt19937& rng, int n, int kind) {
    for (;;) {
        Problem pb{n, {}, static_cast<double>(kind), uniform(rng, 0.0, 2.0), uniform(rng, 0.0, 0.5), {}};
        for (int i = 0; i < n; ++i) pb.model.insert(pb.model.end(), {uniform(rng, -1.5, 1.5), uniform(rng, -1.0, 1.0)});
        pb.d.push_back(uniform(rng, 0.5, 2.0));
        for (int k = 1; k < 2 * n; ++k) pb.d.push_back(uniform(rng, -1.0, 1.0));
        const Vec& m = pb.model;
        const double b3 = n == 3 ? m[5] : 0.0, a3 = n == 3 ? m[4] : 0.0;
        const double delta = n == 3 ? resultant3(m[0], m[1], m[2], m[3], a3, b3)
                                    : m[0] * m[1] * m[3] - m[3] * m[3] - m[2] * m[1] * m[1];
        const double x = 2.0 * std::numbers::pi * pb.f1 * pb.f2;
        const std::complex<double> e = std::polar(1.0, -x);
        const double M = std::norm(m[1] * e + m[3] * e * e + b3 * e * e * e);
        if (std::fabs(delta) > 0.05 && std::fabs(m[1] + m[3] + b3) > 0.2 && M > 0.05) return pb;
    }
}

TEST(PoleR, DiophantineAndSetPointIdentitiesOnRandomModels) {
    std::mt19937 rng(kSeed);
    for (int n : {2, 3})
        for (int kind : {1, 2, 3})
            for (int trial = 0; trial < 100; ++trial) {
                const Problem pb = random_problem(rng, n, kind);
                ASSERT_NE(pb.d.back(), 0.0); // the highest coefficient (d3, d5) takes part
                const Vec out = pb.design();
                expect_design_holds(pb, out, "order " + std::to_string(n) + " trial " + std::to_string(trial));
                if (trial < 3) { // the plug-in runs exactly the design routine
                    EXPECT_TRUE(same_bits(via_host(n == 3 ? "pole3_r" : "pole2_r", 2 * n - 1, pb.input()), out));
                }
            }
}

TEST(PoleR, SpecialFrequenciesAndKinds) {
    std::mt19937 rng(kSeed);
    for (int n : {2, 3}) {
        Problem pb = random_problem(rng, n, 2);
        const Vec ramp = pb.design();
        const int kind_at = pb.n == 3 ? 6 : 4;
        // A sinusoid of a whole number of cycles per sample is a ramp to the sampler.
        for (auto [f1, f2] : std::initializer_list<Pair>{{1.0, 1.0}, {2.0, 0.5}, {4.0, 0.75}, {0.0, 0.3}}) {
            pb.kind = 3;
            pb.f1 = f1;
            pb.f2 = f2;
            const Vec sine = pb.design();
            const double tol = 1e-9 * (std::fabs(ramp[0]) + std::fabs(ramp[1]));
            EXPECT_NEAR(sine[0], ramp[0], tol) << n << " f1f2 " << f1 * f2;
            EXPECT_NEAR(sine[1], ramp[1], tol) << n << " f1f2 " << f1 * f2;
        }
        // Half a cycle per sample (x = pi, or 3 pi): F = (1 + z^-1)^2, where sin(x) = 0.
        for (auto [f1, f2] : std::initializer_list<Pair>{{0.5, 1.0}, {0.25, 2.0}, {1.5, 1.0}}) {
            pb.kind = 3;
            pb.f1 = f1;
            pb.f2 = f2;
            const Vec out = pb.design();
            ASSERT_TRUE(std::isfinite(out[0]) && std::isfinite(out[1])) << n;
            ASSERT_EQ(generator(3, 2.0 * std::numbers::pi * f1 * f2), (Poly{1.0, 2.0, 1.0}));
            expect_design_holds(pb, out, "x = pi, order " + std::to_string(n));
        }
        // The kind is truncated toward zero; a step has r1 = +0 exactly.
        pb.f1 = 0.3;
        pb.f2 = 0.4;
        for (auto [given, acts_as] : std::initializer_list<Pair>{{2.9, 2.0}, {1.7, 1.0}, {3.99, 3.0}}) {
            pb.kind = acts_as;
            const Vec ref = pb.design();
            pb.kind = given;
            EXPECT_TRUE(same_bits(pb.design(), ref)) << n << " kind " << given;
        }
        pb.kind = 1;
        const Vec step = pb.design();
        EXPECT_EQ(step[1], 0.0);
        EXPECT_FALSE(std::signbit(step[1]));
        // No set point of that kind: no R (NaN), while P and Q are as always.
        for (double kind : {0.0, 0.99, -1.0, 4.0, 4.5, -2.5, kNaN, kInf, -kInf, 1e300, -1e300}) {
            Vec in = pb.input();
            in[kind_at] = kind;
            Vec out(step.size());
            const double nD = 2 * n - 1;
            (n == 3 ? pole3_r_design : pole2_r_design)(in.data(), out.data(), &nD);
            EXPECT_TRUE(std::isnan(out[0]) && std::isnan(out[1])) << n << " kind " << kind;
            EXPECT_TRUE(same_bits(Vec(out.begin() + 2, out.end()), Vec(step.begin() + 2, step.end())))
                << n << " kind " << kind;
        }
    }
}

// The port holds d1 .. d(trunc(nD)); the rest of D is zero and any wider part of the port is not read.
TEST(PoleR, OptionalCoefficientsOfDWithinTheWidth) {
    std::mt19937 rng(kSeed);
    struct Case {
        const char* name;
        double nD;
        int width, read; // port width, coefficients after d0 that are read
    };
    const Case cases[] = {{"pole2_r", 0.0, 8, 0},  {"pole2_r", 2.0, 10, 2}, {"pole2_r", 3.0, 11, 3},
                          {"pole2_r", 7.5, 15, 3}, {"pole3_r", 0.0, 10, 0}, {"pole3_r", 2.7, 12, 2},
                          {"pole3_r", 5.0, 15, 5}, {"pole3_r", 9.2, 19, 5},
                          // trunc(nD + 10) rounds up to 11 while trunc(nD) is 0: element 10 is held, not read.
                          {"pole3_r", std::nextafter(1.0, 0.0), 11, 0}};
    for (const Case& c : cases) {
        const int n = c.name[4] == '3' ? 3 : 2;
        Problem pb = random_problem(rng, n, 2);
        for (int k = c.read + 1; k < 2 * n; ++k) pb.d[k] = 0.0; // what the block must take
        Vec in = pb.input();
        in.resize(c.width, kNaN); // elements past the ones read hold garbage
        const Vec out = via_host(c.name, c.nD, in);
        EXPECT_TRUE(same_bits(out, pb.design())) << c.name << " nD " << c.nD;
        expect_design_holds(pb, out, std::string(c.name) + " nD " + std::to_string(c.nD));

        const std::vector<std::string> names = input_names(*find_block(c.name), {c.nD});
        ASSERT_EQ(static_cast<int>(names.size()), c.width) << c.name;
        const int first = n == 3 ? 10 : 8;
        EXPECT_EQ(names[first - 1], "d0");
        for (int i = first; i < c.width; ++i)
            EXPECT_EQ(names[i], i - first < c.read ? "d" + std::to_string(i - first + 1) : "x" + std::to_string(i))
                << c.name << " " << i;
    }
}

// With D = d0 every closed-loop pole is at the origin, and the design, linear in D, scales with d0.
TEST(PoleR, DeadBeatDesignIsLinearInD0) {
    std::mt19937 rng(kSeed);
    for (int n : {2, 3})
        for (int kind : {1, 2, 3}) {
            Problem pb = random_problem(rng, n, kind);
            Vec in = pb.input();
            in.resize(n == 3 ? 10 : 8);
            const char* name = n == 3 ? "pole3_r" : "pole2_r";
            in.back() = 1.0;
            const Vec unit = via_host(name, 0.0, in);
            in.back() = 2.5;
            const Vec scaled = via_host(name, 0.0, in);
            for (size_t i = 0; i < unit.size(); ++i)
                EXPECT_NEAR(scaled[i], 2.5 * unit[i], 1e-14 * std::fabs(scaled[i])) << name << " " << i;
            const Controller c = split(n, unit);
            EXPECT_LT(test::poly_distance(test::poly_add(test::poly_mul(pb.A(), c.P), test::poly_mul(pb.B(), c.Q)),
                                          {1.0}),
                      1e-12 * (abs_sum(c.P) + abs_sum(c.Q)));
        }
}

TEST(PoleR, WidthFromNDAndRefusedValues) {
    struct Case {
        const char* name;
        double nD;
        int width;           // 0: refused
        const char* message; // part of the refusal
    };
    const Case cases[] = {
        {"pole2_r", 2.0, 10, nullptr},
        {"pole2_r", 0.0, 8, nullptr},
        {"pole2_r", -0.0, 8, nullptr}, // a count of none, whatever its sign bit
        {"pole2_r", 3.9, 11, nullptr},
        // One rule for both blocks: nD counts coefficients, so no negative value is one, even where
        // trunc(nD) + 8 would still give the fixed elements.
        {"pole2_r", -0.5, 0, "pole2_r: parameter 1 (nD) must be at least 0, got -0.5"},
        {"pole2_r", -1e-300, 0, "pole2_r: parameter 1 (nD) must be at least 0, got -1e-300"},
        {"pole2_r", -1.0, 0, "pole2_r: parameter 1 (nD) must be at least 0, got -1"},
        {"pole2_r", kNaN, 0, "pole2_r: parameter 1 (nD) must be a finite count, got nan"},
        {"pole2_r", kInf, 0, "pole2_r: parameter 1 (nD) must be a finite count, got inf"},
        {"pole2_r", 1e300, 0, "pole2_r: parameter 1 (nD) must be at most 65536, got 1.0000000000000001e+300"},
        {"pole3_r", 2.7, 12, nullptr},
        {"pole3_r", 0.0, 10, nullptr},
        {"pole3_r", -0.0, 10, nullptr},
        {"pole3_r", 5.0, 15, nullptr},
        {"pole3_r", -0.5, 0, "pole3_r: parameter 1 (nD) must be at least 0, got -0.5"},
        {"pole3_r", -1e-300, 0, "pole3_r: parameter 1 (nD) must be at least 0, got -1e-300"},
        {"pole3_r", -kInf, 0, "pole3_r: parameter 1 (nD) must be a finite count, got -inf"},
        {"pole3_r", 65537.0, 0, "pole3_r: parameter 1 (nD) must be at most 65536, got 65537"},
    };
    for (const Case& c : cases) {
        if (c.width == 0) {
            try {
                Block b(c.name, {{c.nD}});
                ADD_FAILURE() << c.name << " accepted nD " << c.nD;
            } catch (const HostError& e) {
                EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
            }
            continue;
        }
        Block b(c.name, {{c.nD}});
        b.negotiate();
        b.start();
        const BlockInfo& i = b.info();
        EXPECT_EQ(i.input_width, c.width) << c.name << " nD " << c.nD;
        // nD sized the port: it cannot change during a run.
        ASSERT_EQ(i.tunable.size(), 1u);
        EXPECT_FALSE(i.tunable[0]);
        EXPECT_THROW(b.set_param(0, {5.0}), HostError);
    }
    // The wrong number of parameters, an error already pending, and a refused port count stop sizing.
    for (const char* name : {"pole2_r", "pole3_r", "pole2_s"}) {
        const bool has_nD = name[6] != 's';
        const std::vector<ParamValue> params = has_nD ? std::vector<ParamValue>{{2.0}} : std::vector<ParamValue>{};
        const std::vector<ParamValue> wrong = has_nD ? std::vector<ParamValue>{} : std::vector<ParamValue>{{1.0}};
        EXPECT_THROW(Block b(name, wrong), HostError) << name;
        try {
            const host::ScopedSizingFaults pending({.refuse_ports = false, .pending_error = "earlier failure"});
            Block b(name, params);
            ADD_FAILURE() << name;
        } catch (const HostError& e) {
            EXPECT_NE(std::string(e.what()).find("already pending"), std::string::npos) << e.what();
        }
        try {
            const host::ScopedSizingFaults refuse({.refuse_ports = true, .pending_error = std::nullopt});
            Block b(name, params);
            ADD_FAILURE() << name;
        } catch (const HostError& e) {
            EXPECT_NE(std::string(e.what()).find("refused the port count"), std::string::npos) << e.what();
        }
    }
}

// The named zero divisors give non-finite values in exactly the outputs that depend on them.
TEST(PoleR, DegenerateModels) {
    struct Case {
        const char* what;
        Problem pb;
        bool feedback_finite, r0_finite, r1_finite;
    };
    const Vec d2{1.0, -0.5, 0.2, 0.1}, d3{1.0, -0.5, 0.2, 0.1, -0.05, 0.02};
    const Case cases[] = {
        // A and B share a root: Delta = 0.
        {"Delta 0, b2 = a2 = 0", {2, {-0.5, 1.0, 0.0, 0.0}, 1, 0, 0, d2}, false, true, true},
        {"Delta3 0, a3 = b3 = 0", {3, {-1.5, 0.5, 0.6, 0.3, 0.0, 0.0}, 2, 0, 0, d3}, false, true, true},
        // B(1) = 0: no step or ramp can be followed; the step's r1 stays 0.
        {"B(1) 0, step", {2, {-1.5, 0.5, 0.6, -0.5}, 1, 0, 0, d2}, true, false, true},
        {"B(1) 0, ramp", {2, {-1.5, 0.5, 0.6, -0.5}, 2, 0, 0, d2}, true, false, false},
        {"B(1) 0, ramp, order 3", {3, {-1.5, 0.5, 0.6, 0.25, 0.1, -0.75}, 2, 0, 0, d3}, true, false, false},
        // M = 0: B vanishes at z = -1 and the set point alternates at that frequency.
        {"M 0", {2, {-1.5, 0.5, 0.6, 0.5}, 3, 0.5, 1.0, d2}, true, false, false},
        {"M 0, order 3", {3, {-1.5, 1.0, 0.6, 2.0, 0.1, 1.0}, 3, 0.25, 2.0, d3}, true, false, false},
    };
    for (const Case& c : cases) {
        const Vec out = c.pb.design();
        const int n = c.pb.n;
        EXPECT_EQ(std::isfinite(out[0]), c.r0_finite) << c.what << " r0 " << out[0];
        EXPECT_EQ(std::isfinite(out[1]), c.r1_finite) << c.what << " r1 " << out[1];
        for (int i = 2; i < 2 + n; ++i) EXPECT_EQ(std::isfinite(out[i]), c.feedback_finite) << c.what << " q" << i - 2;
        EXPECT_EQ(out[2 + n], 1.0) << c.what; // p0 = d0 whatever the model
        for (int i = 3 + n; i < 2 + 2 * n; ++i) EXPECT_EQ(std::isfinite(out[i]), c.feedback_finite) << c.what;
    }
}

} // namespace
} // namespace selftune
