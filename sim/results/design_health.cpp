// Health of a self-tuning design: closed-loop poles for the estimate and the true process,
// the resultant of the estimate, and the count of steps with non-finite controller coefficients.
#include "results/design_health.hpp"

#include "results/instability.hpp"

#include <Eigen/Dense>
#include <unsupported/Eigen/Polynomials>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>
#include <string>

namespace selftune::sim {
namespace {

// Plain convolution: {1, -0.5} times {1, 0.5} gives {1, 0, -0.25}. An empty factor returns early
// because the size sum minus one would wrap around in size_t when both are empty.
Polynomial poly_mul(const Polynomial& a, const Polynomial& b) {
    if (a.empty() || b.empty()) return {};
    Polynomial c(a.size() + b.size() - 1, 0.0);
    for (size_t i = 0; i < a.size(); ++i)
        for (size_t j = 0; j < b.size(); ++j) c[i + j] += a[i] * b[j];
    return c;
}

// The shorter operand is padded with zeros at the high powers of z^-1. Coefficients that cancel
// stay in place as zeros, which closed_loop and poly_roots rely on to recognise poles at infinity
// and at the origin.
Polynomial poly_add(Polynomial a, const Polynomial& b) {
    if (a.size() < b.size()) a.resize(b.size(), 0.0);
    for (size_t i = 0; i < b.size(); ++i) a[i] += b[i];
    return a;
}

bool all_finite(std::span<const double> v) {
    return std::all_of(v.begin(), v.end(), [](double x) { return std::isfinite(x); });
}

// 17 significant digits keep a modulus such as 1.0000000000000002 distinct from 1; the four digits
// of finding_number would print both alike next to a stability verdict.
std::string num(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.17g", v);
    return buf;
}

// The sign is written as the operator and the magnitude without it, so 0.5 - 0.2j does not come
// out as "0.5 + -0.2j".
std::string root_text(std::complex<double> r) {
    if (r.imag() == 0.0) return finding_number(r.real());
    return finding_number(r.real()) + (r.imag() < 0 ? " - " : " + ") + finding_number(std::fabs(r.imag())) + "j";
}

[[noreturn]] void refuse(const std::string& what) { throw std::invalid_argument(what); }

} // namespace

ProcessPolynomials model_polynomials(std::span<const double> m, int delay) {
    if (m.size() != 4 && m.size() != 6)
        refuse("model_polynomials: the model takes 4 or 6 interleaved coefficients (a1 b1 a2 b2 [a3 b3]), got " +
               std::to_string(m.size()));
    if (delay < 0) refuse("model_polynomials: the input delay must be at least 0, got " + std::to_string(delay));
    const size_t n = m.size() / 2;
    // For {a1, b1, a2, b2} and delay 1 this ends as A = {1, a1, a2} and B = {0, 0, b1, b2}: the
    // delay only lengthens B, so A and B have equal sizes only for delay 0, which model_resultant
    // requires.
    ProcessPolynomials p{Polynomial(n + 1, 0.0), Polynomial(n + 1 + delay, 0.0)};
    p.A[0] = 1.0;
    for (size_t i = 1; i <= n; ++i) {
        p.A[i] = m[2 * i - 2];
        p.B[i + delay] = m[2 * i - 1];
    }
    return p;
}

ProcessPolynomials model_polynomials(const DiscreteModel& m) {
    ProcessPolynomials p{{1.0}, {0.0}};
    p.A.insert(p.A.end(), m.a.begin(), m.a.end());
    p.B.insert(p.B.end(), m.b.begin(), m.b.end());
    return p;
}

// Zeros are stripped from both ends first, so the solver sees a polynomial with nonzero first and
// last coefficients. For {1, -0.5, 0} the trailing zero gives a root at 0 and the rest gives 0.5.
// An all-zero or empty polynomial is used up by the first loop and has no roots.
std::vector<std::complex<double>> poly_roots(const Polynomial& c) {
    std::vector<std::complex<double>> roots;
    size_t first = 0, last = c.size();
    while (first < last && c[first] == 0.0) ++first; // poles at infinity
    while (last > first && c[last - 1] == 0.0) {     // poles exactly at the origin
        --last;
        roots.emplace_back(0.0, 0.0);
    }
    // Degree of what remains; the test keeps the unsigned subtraction from wrapping when nothing
    // is left. A lone constant has degree 0 and skips the solver.
    const size_t m = last > first ? last - first - 1 : 0;
    if (m >= 1) {
        // z^m c(z^-1) in ascending powers of z.
        Eigen::VectorXd z(static_cast<Eigen::Index>(m + 1));
        // The order is reversed because the solver takes the constant term first. z[m] becomes
        // c[first], which is nonzero, as the companion matrix needs when it divides by the leading
        // coefficient.
        for (size_t i = 0; i <= m; ++i) z[static_cast<Eigen::Index>(i)] = c[last - 1 - i];
        Eigen::PolynomialSolver<double, Eigen::Dynamic> solver(z);
        for (const auto& r : solver.roots()) roots.push_back(r);
    }
    // The ordering is consistent only for roots free of NaN. At equal modulus, the root with
    // negative imaginary part precedes its conjugate.
    std::sort(roots.begin(), roots.end(), [](const std::complex<double>& a, const std::complex<double>& b) {
        const double ma = std::abs(a), mb = std::abs(b);
        if (ma != mb) return ma > mb;
        return std::arg(a) < std::arg(b);
    });
    return roots;
}

ClosedLoop closed_loop(const Polynomial& A, const Polynomial& B, const LawPolynomials& law) {
    ClosedLoop cl;
    cl.poly = poly_add(poly_mul(A, law.P), poly_mul(B, law.Q));
    cl.roots = poly_roots(cl.poly);
    const bool at_infinity = !cl.poly.empty() && cl.poly[0] == 0.0;
    cl.max_modulus = 0.0;
    for (const auto& r : cl.roots) cl.max_modulus = std::max(cl.max_modulus, std::abs(r));
    // Set after the loop because the finite roots alone could all lie inside the unit circle;
    // infinity makes every later "< 1" test fail.
    if (at_infinity) cl.max_modulus = std::numeric_limits<double>::infinity();
    return cl;
}

double model_resultant(const ProcessPolynomials& m) {
    const Eigen::Index n = static_cast<Eigen::Index>(m.A.size()) - 1;
    if (n < 1 || m.B.size() != m.A.size())
        refuse("model_resultant: A and B must be of the same order n >= 1 without input delay, got " +
               std::to_string(m.A.size()) + " and " + std::to_string(m.B.size()) + " coefficients");
    // n - 1 rows of shifted [1 a1 .. an], then n rows of shifted [b1 .. bn].
    Eigen::MatrixXd S = Eigen::MatrixXd::Zero(2 * n - 1, 2 * n - 1);
    // For n = 2 the rows are [1 a1 a2], [b1 b2 0], [0 b1 b2]. With A = {1, -1.5, 0.5} and B = {0,
    // 1, -0.5}, which share the root 0.5, the determinant is 0.25 - 0.75 + 0.5 = 0.
    for (Eigen::Index r = 0; r < n - 1; ++r)
        for (Eigen::Index j = 0; j <= n; ++j) S(r, r + j) = m.A[static_cast<size_t>(j)];
    // B[0] is skipped, not checked: it must be 0 by the rule of ProcessPolynomials.
    for (Eigen::Index r = 0; r < n; ++r)
        for (Eigen::Index j = 0; j < n; ++j) S(n - 1 + r, r + j) = m.B[static_cast<size_t>(j + 1)];
    return S.determinant();
}

double resultant_measure(const ProcessPolynomials& m) {
    const double res = model_resultant(m);
    const int n = static_cast<int>(m.A.size()) - 1;
    double sA = 0.0, sB = 0.0;
    for (double a : m.A) sA = std::max(sA, std::fabs(a));
    for (double b : m.B) sB = std::max(sB, std::fabs(b));
    // Only sB can vanish here, since A[0] = 1 keeps sA at 1 or more; without the return, B = 0
    // would give 0/0.
    if (sB == 0.0) return 0.0;
    return std::fabs(res) / (std::pow(sA, n - 1) * std::pow(sB, n));
}

NearestPoleZero nearest_pole_zero(const ProcessPolynomials& m) {
    NearestPoleZero best;
    const std::vector<std::complex<double>> poles = poly_roots(m.A), zeros = poly_roots(m.B);
    // The strict comparison keeps the first pair found among equals, and without zeros the default
    // infinite distance survives, which health_warnings tests.
    for (const auto& p : poles)
        for (const auto& z : zeros)
            if (const double d = std::abs(p - z); d < best.distance) best = {p, z, d};
    return best;
}

namespace {
double largest_coefficient(const Polynomial& c) {
    double m = 0.0;
    for (double x : c) m = std::max(m, std::fabs(x));
    return m;
}
} // namespace

DesignHealth design_health(std::span<const double> estimate, std::string_view law,
                           std::span<const double> law_params, std::span<const double> coefficients,
                           const std::optional<ProcessPolynomials>& true_process) {
    DesignHealth h;
    h.law = law_polynomials(law, law_params, coefficients);
    h.model = model_polynomials(estimate);
    // Checked before the early return below, so an unusable true process throws even when the
    // estimate itself is not finite.
    if (true_process && (true_process->A.empty() || true_process->A[0] != 1.0 || !all_finite(true_process->A) ||
                         !all_finite(true_process->B)))
        refuse("design_health: the true process must have finite coefficients and A[0] = 1");
    h.non_finite = !all_finite(estimate) || !all_finite(h.law.R) || !all_finite(h.law.Q) || !all_finite(h.law.P);
    // Leaving here keeps NaN out of the root solver. Both closed loops stay empty and the other
    // flags stay false, so health_warnings reports just the non-finite finding.
    if (h.non_finite) {
        h.resultant = h.resultant_measure = std::numeric_limits<double>::quiet_NaN();
        return h;
    }
    h.resultant = model_resultant(h.model);
    h.resultant_measure = resultant_measure(h.model);
    h.designed = closed_loop(h.model.A, h.model.B, h.law);
    // The products are formed again because closed_loop keeps only their sum. A largest
    // coefficient of 900 against 1.5 in the sum gives a ratio of 600, above the limit of 500.
    const double parts = std::max(largest_coefficient(poly_mul(h.model.A, h.law.P)),
                                  largest_coefficient(poly_mul(h.model.B, h.law.Q)));
    const double sum = largest_coefficient(h.designed->poly);
    // A sum that cancels completely counts as infinite cancellation and so sets near_degenerate.
    h.cancellation = sum > 0.0 ? parts / sum : std::numeric_limits<double>::infinity();
    h.nearest = nearest_pole_zero(h.model);
    h.near_degenerate = h.resultant_measure < kNearDegenerateMeasure || h.cancellation >= kNearDegenerateCancellation;
    // Strict, so a pole exactly on the unit circle counts as unstable.
    h.designed_stable = h.designed->max_modulus < 1.0;
    if (true_process) {
        // The same law is closed around the true process, whose B may carry an input delay; this
        // loop can then have more poles than the designed one.
        h.actual = closed_loop(true_process->A, true_process->B, h.law);
        h.actual_stable = h.actual->max_modulus < 1.0;
        h.model_mismatch = h.designed_stable && !h.actual_stable;
    }
    return h;
}

std::vector<std::string> health_warnings(const DesignHealth& h) {
    std::vector<std::string> w;
    if (h.non_finite) w.push_back("non-finite coefficients: the estimate or the controller holds NaN or inf, no poles");
    // designed_stable is also false when no loop was formed, hence the test of the optional first,
    // which guards the dereference too.
    if (h.designed && !h.designed_stable)
        w.push_back("unstable design: the design is unstable for the very estimate it was made from (largest pole "
                    "modulus " + num(h.designed->max_modulus) + ")");
    // This flag is set only after both loops have been computed, so both optionals hold a value
    // here.
    if (h.model_mismatch)
        w.push_back("model mismatch: the design is stable for the estimate (largest pole modulus " +
                    num(h.designed->max_modulus) + ") but not for the true process (" + num(h.actual->max_modulus) +
                    ")");
    if (h.near_degenerate) {
        std::string text = "near-degenerate design: ";
        if (std::isfinite(h.nearest.distance))
            text += "the estimate's pole " + root_text(h.nearest.pole) + " and zero " + root_text(h.nearest.zero) +
                    " are " + finding_number(h.nearest.distance) + " apart (scale-free resultant " +
                    finding_number(h.resultant_measure) + "); ";
        // A ratio of 800 reads as an error of 1/800, or 0.125 %, of the estimate. The ratio may
        // lie below the quoted limit when the resultant alone raised the flag; the clause added
        // below then gives the reason.
        text += "A P and B Q are " + finding_number(h.cancellation) + " times their sum A P + B Q (flagged from " +
                finding_number(kNearDegenerateCancellation) + "), so an error of the estimate of 1/" +
                finding_number(h.cancellation) + " of its size moves the closed-loop poles by as much as they are";
        if (h.resultant_measure < kNearDegenerateMeasure)
            text += "; the pole and the zero coincide to rounding (resultant below " +
                    finding_number(kNearDegenerateMeasure) + ")";
        w.push_back(text);
    }
    return w;
}

} // namespace selftune::sim
