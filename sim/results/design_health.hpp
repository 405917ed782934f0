// Health of a self-tuning design: the control law as polynomials P u = R w - Q y, the closed-loop
// characteristic polynomial A P + B Q and its poles for the estimated and for the true process, the
// resultant of the estimate, and a count of steps whose controller coefficients were not finite.
#pragma once

#include <complex>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "loop/process.hpp"
#include "selftune/catalogue.hpp"

namespace selftune::sim {

// Polynomials in z^-1 as coefficient vectors in ascending powers: element i multiplies z^-i.
using Polynomial = std::vector<double>;

// A control law as P(z^-1) u = R(z^-1) w - Q(z^-1) y, from the form its descriptor declares (the
// catalogue gives it by law name; see there for what it refuses).
using catalogue::LawPolynomials;
using catalogue::law_polynomials;

// A(z^-1) y = B(z^-1) u.
struct ProcessPolynomials {
    Polynomial A; // A[0] = 1
    Polynomial B; // B[0] = 0; an input delay of d samples adds d leading zeros more
};

// From the interleaved a1 b1 a2 b2 [a3 b3] of a second- or third-order model, with an input delay of
// `delay` samples. Throws std::invalid_argument for another length or a negative delay.
ProcessPolynomials model_polynomials(std::span<const double> interleaved, int delay = 0);
// From the simulator's process model (its delay already held in B).
ProcessPolynomials model_polynomials(const DiscreteModel& m);

// The closed loop's characteristic polynomial C = A P + B Q and its poles: the roots in z of
// z^n C(z^-1), n = C.size() - 1, from the eigenvalues of the companion matrix. Exact zero trailing
// coefficients of C are poles exactly at the origin. A zero leading coefficient (p0 = 0 in law_ahead,
// which then divides by zero) is a pole at infinity: max_modulus is infinite and the roots are those of
// the remaining polynomial. Roots are ordered by decreasing modulus, then by increasing argument.
struct ClosedLoop {
    Polynomial poly;
    std::vector<std::complex<double>> roots;
    double max_modulus = 0.0; // 0 when there is no pole at all
};

ClosedLoop closed_loop(const Polynomial& A, const Polynomial& B, const LawPolynomials& law);

// Roots in z of z^n c(z^-1), as closed_loop orders them; see there for zero leading or trailing terms.
std::vector<std::complex<double>> poly_roots(const Polynomial& c);

// The resultant of A and B for a model of order n: the determinant of the Sylvester matrix of
// z^n A(z^-1) = z^n + a1 z^(n-1) + .. + an and z^(n-1) B(z^-1) = b1 z^(n-1) + .. + bn (degree n - 1 formally).
// Zero exactly when A and B share a root; Delta2 = b2^2 - a1 b1 b2 + a2 b1^2 for n = 2, Delta3 for n = 3.
double model_resultant(const ProcessPolynomials& m);

// A scale-free size of the resultant. Res is homogeneous of degree n - 1 in the coefficients of A and of
// degree n in those of B, so
//   measure = |Res| / (sA^(n-1) sB^n),  sA = max(1, |a_i|) (a0 = 1 counts), sB = max |b_i|,
// is unchanged by the process gain, and by Hadamard's bound it stays below (n+1)^((n-1)/2) n^(n/2).
// B = 0 gives 0. A near cancellation of a pole by a zero at distance delta makes it of the order of delta.
double resultant_measure(const ProcessPolynomials& m);

// Below this measure the estimate's pole and zero coincide to within rounding: whatever the design, it is
// flagged near-degenerate (the design equations' determinant is the resultant, so their solution amplifies
// the estimate's errors by about its inverse).
inline constexpr double kNearDegenerateMeasure = 1e-6;

// What the design does with a nearly shared root: to place the closed-loop poles it makes A P and B Q
// huge and lets them cancel into A P + B Q. The cancellation ratio
//   max(|A P|, |B Q|) / |A P + B Q|    (largest coefficient of each polynomial)
// is unchanged by the process gain and by a common factor of the law's polynomials, and is a few units
// for a well-posed design. A relative error e of the model moves the characteristic polynomial by about
// e times the ratio of its own size, so from this ratio an estimate off by 0.2 % (a good one in a noisy
// loop) can move the poles anywhere. The examples stay below 2; a pole-placement design on a zero 2e-4
// from a pole reaches about 900.
inline constexpr double kNearDegenerateCancellation = 500.0;

// The estimate's pole and zero (roots of z^n A(z^-1) and z^(n-1) B(z^-1)) that are closest together.
struct NearestPoleZero {
    std::complex<double> pole, zero;
    double distance = std::numeric_limits<double>::infinity(); // infinite when B has no finite zero
};
NearestPoleZero nearest_pole_zero(const ProcessPolynomials& m);

struct DesignHealth {
    LawPolynomials law;
    ProcessPolynomials model;          // the estimate the design was made for
    bool non_finite = false;           // a coefficient of the estimate or the law is NaN or infinite:
                                       // then no closed loop is formed and there are no roots
    std::optional<ClosedLoop> designed; // A P + B Q with the estimate
    std::optional<ClosedLoop> actual;   // with the true process, when given and all is finite
    double resultant = 0.0;
    double resultant_measure = 0.0;
    double cancellation = 0.0;         // max(|A P|, |B Q|) / |A P + B Q| with the estimate
    NearestPoleZero nearest;           // of the estimate
    bool designed_stable = false;      // max |root| < 1
    bool actual_stable = false;        // false also when there is no true process
    bool model_mismatch = false;       // the design is stable for the estimate, the true loop is not
    bool near_degenerate = false;      // resultant_measure < kNearDegenerateMeasure, or
                                       // cancellation >= kNearDegenerateCancellation
};

// The health of the design `coefficients` of law `law` (dialog parameters `law_params`) made for the
// estimate (interleaved a1 b1 a2 b2 [a3 b3]); with the true process, also the actual closed loop.
// Throws as law_polynomials and model_polynomials do; a non-finite true process is refused too.
DesignHealth design_health(std::span<const double> estimate, std::string_view law,
                           std::span<const double> law_params, std::span<const double> coefficients,
                           const std::optional<ProcessPolynomials>& true_process = std::nullopt);

// One line per finding ("non-finite coefficients: ...", "unstable design: ...", "model mismatch: ...",
// "near-degenerate design: ..."), empty when the design is healthy.
std::vector<std::string> health_warnings(const DesignHealth& h);

// Counts the loop's steps whose controller coefficients were not all finite; called once per step.
class NonFiniteSteps {
public:
    // Returns whether this step's coefficients hold a NaN or an infinity.
    bool record(std::span<const double> coefficients) {
        // x - x is 0 for a finite x and NaN otherwise: one test for the whole vector, no branch per element.
        double zero = 0.0;
        for (double x : coefficients) zero += x - x;
        const bool bad = zero != 0.0;
        if (bad) [[unlikely]] {
            if (first_ < 0) first_ = steps_;
            ++non_finite_;
        }
        ++steps_;
        return bad;
    }
    long long steps() const { return steps_; }
    long long non_finite() const { return non_finite_; }
    // Index (0-based, in calls to record) of the first non-finite step; -1 when there was none.
    long long first() const { return first_; }

private:
    long long steps_ = 0;
    long long non_finite_ = 0;
    long long first_ = -1;
};

} // namespace selftune::sim
