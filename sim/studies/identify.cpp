// Least-squares identification of the blocks' process model from measured data, batch and recursive.
#include "studies/identify.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <sstream>

#include <Eigen/QR>

#include "loop/estimator.hpp"

namespace selftune::sim {

namespace {

// 17 significant digits are enough for a double to read back unchanged, so a value just outside a
// limit never prints as the limit itself; 0.1 comes out as 0.10000000000000001.
std::string show(double x) {
    std::ostringstream s;
    s.precision(17);
    s << x;
    return s.str();
}

// Has to run before params() and first_sample() are used: both end up as unsigned sizes and
// indices, where a negative delay would wrap round or read u past its end.
void check_structure(const ModelStructure& m) {
    if (m.order != 2 && m.order != 3)
        throw IdentifyError("identify: order must be 2 or 3, got " + std::to_string(m.order));
    if (m.delay < 0) throw IdentifyError("identify: delay must be at least 0, got " + std::to_string(m.delay));
}

// The lengths are compared first because the loop indexes y by the length of u. The earliest bad
// row is the one reported, u before y within a row, and the exception carries its 0-based k for
// the caller.
void check_samples(std::span<const double> u, std::span<const double> y) {
    if (u.size() != y.size())
        throw IdentifyError("identify: u has " + std::to_string(u.size()) + " samples but y has " + std::to_string(y.size()));
    for (std::size_t k = 0; k < u.size(); ++k) {
        for (auto [name, v] : {std::pair{"u", u[k]}, std::pair{"y", y[k]}})
            if (!std::isfinite(v))
                throw IdentifyError("identify: " + std::string(name) + " at row " + std::to_string(k + 1) + " (k = " +
                                        std::to_string(k) + ") is not finite: " + show(v),
                                    k);
    }
}

} // namespace

// Judges theta in two passes over the samples k0 .. N-1. The first predicts each y(k) from
// measured values and gives the residuals; the second feeds the model its own output and gives the
// fit percentage. fit_batch calls this for its own theta, so a batch fit and a theta from
// elsewhere are measured by the same code.
ModelFit evaluate_model(std::span<const double> u, std::span<const double> y, const ModelStructure& model,
                        std::span<const double> theta) {
    check_structure(model);
    check_samples(u, y);
    const int n = model.order, d = model.delay, p = model.params();
    // The loops below index theta up to 2n - 1 without a bounds check, so its length must match
    // the order exactly.
    if (theta.size() != static_cast<std::size_t>(p))
        throw IdentifyError("identify: a model of order " + std::to_string(n) + " has " + std::to_string(p) +
                            " parameters, got " + std::to_string(theta.size()));
    const std::size_t N = y.size();
    const std::size_t k0 = static_cast<std::size_t>(model.first_sample());
    // With order 2 and delay 1, p = 4 and k0 = 3, so N must be at least 8. That leaves 5 rows for
    // 4 parameters, which keeps the divisor rows - p of the residual variance at 1 or more.
    if (N < static_cast<std::size_t>(p) + k0 + 1)
        throw IdentifyError("identify: " + std::to_string(N) + " samples are too few to judge a model of order " +
                            std::to_string(n) + " with delay " + std::to_string(d) + "; at least " +
                            std::to_string(static_cast<std::size_t>(p) + k0 + 1) + " are needed");
    const std::size_t rows = N - k0;
    ModelFit fit;
    // Squares are summed in units of a power of two near the largest |y|: exact, so ordinary data give the
    // same bits, and data near either end of the double range neither overflow nor vanish.
    double ymax = 0.0;
    for (double v : y)
        if (std::isfinite(v)) ymax = std::max(ymax, std::abs(v));
    // For ymax = 10, ilogb gives 3 and the unit is 8, so every scaled |y| is below 2. An all-zero
    // y has no usable exponent and takes 1 instead.
    const double unit = ymax > 0.0 ? std::ldexp(1.0, std::ilogb(ymax)) : 1.0;
    auto square = [unit](double e) { return (e / unit) * (e / unit); };
    double ssr = 0.0;
    fit.residuals.assign(N, std::numeric_limits<double>::quiet_NaN());
    for (std::size_t k = k0; k < N; ++k) {
        double yh = 0.0;
        // At k = k0 the oldest input read is u[k0 - n - d] = u[0], so no index falls below the
        // data. For i = 2 the pair used is theta[2], theta[3], that is a2 and b2.
        for (int i = 1; i <= n; ++i) yh += -theta[2 * (i - 1)] * y[k - i] + theta[2 * (i - 1) + 1] * u[k - i - d];
        fit.residuals[k] = y[k] - yh;
        ssr += square(y[k] - yh);
    }
    // The sum was taken in scaled units, so the root is multiplied by unit once to return to the
    // units of y.
    fit.residual_std = unit * std::sqrt(ssr / static_cast<double>(rows - static_cast<std::size_t>(p)));

    // The simulated output: the model driven by u alone once the measured initial conditions are used up.
    fit.simulated.assign(y.begin(), y.end());
    std::vector<double>& ys = fit.simulated;
    double mean = 0.0;
    // The mean covers only the samples that are scored; including the first k0 would make dev2
    // refer to a different set than err2.
    for (std::size_t k = k0; k < N; ++k) mean += y[k];
    mean /= static_cast<double>(rows);
    double err2 = 0.0, dev2 = 0.0;
    // k must run upwards, since ys[k - i] has to hold the model's output already. With order 2 and
    // no delay, k = 2 uses the measured y[0] and y[1], while k = 3 uses the simulated ys[2] and
    // the measured y[1].
    for (std::size_t k = k0; k < N; ++k) {
        double yh = 0.0;
        for (int i = 1; i <= n; ++i) yh += -theta[2 * (i - 1)] * ys[k - i] + theta[2 * (i - 1) + 1] * u[k - i - d];
        ys[k] = yh;
        err2 += square(y[k] - yh);
        dev2 += square(y[k] - mean);
    }
    // dev2 is the divisor of the fit percentage; the negated test refuses a NaN as well as zero.
    if (!(dev2 > 0.0)) throw IdentifyError("identify: y is constant over the data; there is nothing to fit");
    // An unstable model can drive err2 to infinity or NaN, and both become -inf. Otherwise err2 =
    // 1 with dev2 = 100 gives 100·(1 - 1/10) = 90.
    fit.fit_percent = std::isfinite(err2) ? 100.0 * (1.0 - std::sqrt(err2) / std::sqrt(dev2))
                                          : -std::numeric_limits<double>::infinity();
    return fit;
}

BatchFit fit_batch(std::span<const double> u, std::span<const double> y, const ModelStructure& model) {
    check_structure(model);
    check_samples(u, y);
    const int n = model.order, d = model.delay, p = model.params();
    const std::size_t N = y.size();
    const std::size_t k0 = static_cast<std::size_t>(model.first_sample());
    const std::size_t need = static_cast<std::size_t>(p) + k0 + 1;
    // Must come before the row count is formed: N - k0 is unsigned and would wrap for N below k0.
    if (N < need)
        throw IdentifyError("identify: " + std::to_string(N) + " samples are too few for order " + std::to_string(n) +
                            " with delay " + std::to_string(d) + "; at least " + std::to_string(need) + " are needed");
    const Eigen::Index rows = static_cast<Eigen::Index>(N - k0);

    Eigen::MatrixXd Phi(rows, p);
    Eigen::VectorXd Y(rows);
    // Row r belongs to sample k0 + r. With order 2 and delay 1, row 0 is k = 3 and holds -y[2],
    // u[1], -y[1], u[0], the same interleaving as theta.
    for (Eigen::Index r = 0; r < rows; ++r) {
        const std::size_t k = k0 + static_cast<std::size_t>(r);
        for (int i = 1; i <= n; ++i) {
            Phi(r, 2 * (i - 1)) = -y[k - i];
            Phi(r, 2 * (i - 1) + 1) = u[k - i - d];
        }
        Y(r) = y[k];
    }
    // Scaling the columns to unit length makes the rank decision independent of the units of u and y; the
    // lengths are taken without overflow or underflow (stableNorm), so data near either end of the double
    // range (y in units of 1e154 or 1e-200) scale as well as any other.
    Eigen::VectorXd scale(p);
    for (int j = 0; j < p; ++j) {
        scale(j) = Phi.col(j).stableNorm();
        // A zero column cannot be scaled to unit length, so it is refused here by name. Odd j are
        // inputs: j = 3 with d = 1 gives 1 + 1 + 1 = 3, reported as u(k-3).
        if (scale(j) == 0.0)
            throw IdentifyError(std::string("identify: u does not excite the process enough: the regressor ") +
                                (j % 2 ? "u" : "y") + "(k-" + std::to_string(j / 2 + 1 + (j % 2 ? d : 0)) +
                                ") is zero over the data");
        Phi.col(j) /= scale(j);
    }
    Eigen::ColPivHouseholderQR<Eigen::MatrixXd> qr(Phi);
    // rank() counts the pivots above 1e-10 times the largest, so the threshold must be set before
    // it is asked. A constant nonzero u makes the columns u(k-1-d) and u(k-2-d) equal, and the
    // rank falls short of p.
    qr.setThreshold(1e-10);
    if (qr.rank() < p)
        throw IdentifyError("identify: u does not excite the process enough for order " + std::to_string(n) +
                            ": the regression has rank " + std::to_string(qr.rank()) + " of " + std::to_string(p) +
                            " (use a richer input, such as a PRBS, or a lower order)");
    // y to unit length as well, so that the solve forms no square beyond the range.
    const double y_scale = Y.stableNorm() > 0.0 ? Y.stableNorm() : 1.0;
    Eigen::VectorXd theta = qr.solve(Y / y_scale);
    // Undoes both scalings. A solved value of 0.5 with a column length of 4 and a y length of 8
    // becomes 0.5 / 4 · 8 = 1.
    for (int j = 0; j < p; ++j) theta(j) = theta(j) / scale(j) * y_scale;

    BatchFit fit;
    fit.theta.assign(theta.data(), theta.data() + p);
    fit.regression_rows = static_cast<std::size_t>(rows);
    ModelFit quality = evaluate_model(u, y, model, fit.theta);
    fit.residual_std = quality.residual_std;
    fit.fit_percent = quality.fit_percent;
    fit.simulated = std::move(quality.simulated);
    fit.residuals = std::move(quality.residuals);
    return fit;
}

RecursiveFit fit_recursive(std::span<const double> u, std::span<const double> y, const ModelStructure& model,
                           const EstimatorSettings& s) {
    check_structure(model);
    check_samples(u, y);
    const int p = model.params();
    // The ranges of the scenario's estimator.forgetting, p0 and trace_max.
    if (!(s.forgetting >= limits::forgetting_min && s.forgetting <= 1.0))
        throw IdentifyError("identify: forgetting must be in [" + show(limits::forgetting_min) + ", 1], got " +
                            show(s.forgetting));
    // Written as a negated range so that a NaN, which fails every comparison, is refused too.
    if (!(s.p0 >= limits::covariance_min && s.p0 <= limits::covariance_max))
        throw IdentifyError("identify: p0 must be in [" + show(limits::covariance_min) + ", " +
                            show(limits::covariance_max) + "], got " + show(s.p0));
    // Only a lower bound applies here, so an infinite trace_max is accepted.
    if (!(s.trace_max >= limits::covariance_min))
        throw IdentifyError("identify: trace_max must be at least " + show(limits::covariance_min) + ", got " +
                            show(s.trace_max));
    if (!s.theta0.empty() && s.theta0.size() != static_cast<std::size_t>(p))
        throw IdentifyError("identify: theta0 must have " + std::to_string(p) + " values for order " +
                            std::to_string(model.order) + ", got " + std::to_string(s.theta0.size()));

    Estimator est(model.order, s, s.theta0);
    RecursiveFit out;
    out.params = static_cast<std::size_t>(p);
    out.theta.reserve(y.size() * out.params);
    out.trace_P.reserve(y.size());
    const std::size_t d = static_cast<std::size_t>(model.delay);
    for (std::size_t k = 0; k < y.size(); ++k) {
        // The update must see a regressor built from earlier samples only, so y(k) is shifted in
        // after the estimate has been recorded. Shifting first would let y(k) take part in its own
        // prediction.
        est.update(y[k]);
        out.theta.insert(out.theta.end(), est.theta(), est.theta() + p);
        out.trace_P.push_back(est.trace());
        // With d = 2 the samples k = 0 and 1 shift in zeros and k = 2 shifts in u[0], which the
        // update at k = 3 then uses as u(k-1-d). The guard also keeps the unsigned k - d from
        // wrapping.
        est.shift(y[k], k >= d ? u[k - d] : 0.0);
    }
    return out;
}

} // namespace selftune::sim
