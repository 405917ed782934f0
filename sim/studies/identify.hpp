// Identification of the process model from measured u and y: batch least squares and the loop's own RLS.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "selftune/errors.hpp"

#include "scenario/scenario.hpp"

namespace selftune::sim {

// The model class the synthesis blocks read, with an input delay of d samples:
//   y(k) = -a1 y(k-1) - a2 y(k-2) [- a3 y(k-3)] + b1 u(k-1-d) + b2 u(k-2-d) [+ b3 u(k-3-d)],
// parameters interleaved as a1 b1 a2 b2 [a3 b3].
struct ModelStructure {
    int order = 2; // 2 or 3
    int delay = 0; // d >= 0, in samples
    int params() const { return 2 * order; }
    // The first sample whose regressor lies inside the data.
    int first_sample() const { return order + delay; }
};

// Data or a request the identification cannot work with. sample is the 0-based sample index k (row k+1 of
// the data) when the fault lies in one sample.
class IdentifyError : public DataError {
public:
    explicit IdentifyError(const std::string& what, std::optional<std::size_t> sample = std::nullopt)
        : DataError(what), sample_(sample) {}
    std::optional<std::size_t> sample() const { return sample_; }

private:
    std::optional<std::size_t> sample_;
};

struct BatchFit {
    std::vector<double> theta;  // a1 b1 a2 b2 [a3 b3]
    std::size_t regression_rows = 0; // samples first_sample() .. N-1
    // sqrt(Σ ε² / (rows - params)) of the one-step residual ε(k) = y(k) - φ(k)ᵀθ, the estimate of the
    // equation-error standard deviation.
    double residual_std = 0.0;
    // 100·(1 - ‖y - ŷ‖/‖y - mean(y)‖) over the samples first_sample() .. N-1, with ŷ the fitted model's own
    // simulated output: the model runs on the measured u from the measured y of the first samples, never
    // corrected by a later y. 100 is a perfect fit; it is negative for a model worse than the mean, and
    // -inf when the simulated output diverges.
    double fit_percent = 0.0;
    std::vector<double> simulated; // ŷ(k) for every sample (the measured y for k < first_sample())
    std::vector<double> residuals; // ε(k) for every sample (NaN for k < first_sample())
};

// How well a given model (any θ: a batch fit, a recursive estimate, a model from elsewhere) explains the data:
// residual_std, fit_percent and simulated as BatchFit defines them, over the samples first_sample() .. N-1.
// The same data limits as fit_batch; throws IdentifyError.
struct ModelFit {
    double residual_std = 0.0;
    double fit_percent = 0.0;
    std::vector<double> simulated;
    std::vector<double> residuals;
};
ModelFit evaluate_model(std::span<const double> u, std::span<const double> y, const ModelStructure& model,
                        std::span<const double> theta);

// Batch least squares of the regression y(k) = φ(k)ᵀθ, φ(k) = [-y(k-1), u(k-1-d), -y(k-2), u(k-2-d), ...],
// k = first_sample() .. N-1, solved by a column-pivoting QR factorisation of the (column-scaled) regression
// matrix, never by the normal equations. u and y of the same length N with
// N >= params + order + delay + 1 (one more regression row than parameters, so that the residual has a
// degree of freedom), every sample finite. A regression of lower rank than params (u constant or too poor
// in frequencies for the order) is refused. Throws IdentifyError.
BatchFit fit_batch(std::span<const double> u, std::span<const double> y, const ModelStructure& model);

// Estimates after every sample: rows() == N, row k is θ after the update with y(k).
struct RecursiveFit {
    std::size_t params = 0;
    std::vector<double> theta;   // row-major, N x params
    std::vector<double> trace_P; // trace(P) after each update
    std::size_t rows() const { return params ? theta.size() / params : 0; }
    const double* row(std::size_t k) const { return theta.data() + k * params; }
};

// The simulator's recursive least squares (the same Estimator class the loop runs, with a scenario's
// [estimator] settings; their order is the model's, theta0 empty for zeros or params() values) over the
// measured data, with the input delayed by d samples (zeros before the first). Each sample is an update
// with y(k) and then the shift of y(k), u(k-d) into the regressor, as in the loop. u and y of the same
// length, finite; forgetting, p0 and trace_max in the scenario's ranges; throws IdentifyError.
RecursiveFit fit_recursive(std::span<const double> u, std::span<const double> y, const ModelStructure& model,
                           const EstimatorSettings& settings = scenario_defaults().estimator);

} // namespace selftune::sim
