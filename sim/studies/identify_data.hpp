// Identification from a data file, as `selftune identify` runs it: measured u and y (and times) read from
// CSV, the model fitted by batch or recursive least squares, its fit, the sample period, the ultimate point
// of the model and, on request, what a synthesis block designs from it; the recursive estimate over time
// written through the result publisher. The command only parses its options and prints the result.
#pragma once

#include <cmath>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "block.hpp"
#include "scenario/csv_data.hpp"
#include "scenario/scenario.hpp"
#include "studies/identify.hpp"

namespace selftune::sim {

// Where T0 came from, for the report.
struct SamplePeriod {
    std::optional<double> value;
    std::string source; // "--T0", "the spacing of column NAME", or empty when unknown
};

// The sample period from a time column: its mean spacing, where every spacing matches the first to 1e-6
// of it (times logged as k·T0 are equally spaced to rounding). A mean within 1e-9 of a 12-digit decimal is
// that decimal, so times written as k·T0 give T0 itself. Throws IdentifyError naming the line.
double spacing_of(const std::vector<double>& t, const std::vector<std::size_t>& lines, const std::string& name);

// The ultimate point of the model a1 b1 a2 b2 [a3 b3].
struct UltimatePoint {
    double Ku = NAN, Tu_samples = NAN;
    std::optional<double> Tu; // seconds, when T0 is known
    bool fallback = false;    // no crossing found: the routine's fallback Ku = 1, Tu = 2 T0
    int delay = 0;            // the input delay of the model it is the ultimate point of
};
// With delay > 0 the ultimate point of z^-delay B/A.
UltimatePoint ultimate_of(const std::vector<double>& theta, const SamplePeriod& T0, int delay = 0);

// A synthesis block to run once on the identified model.
struct DesignRequest {
    std::string block;
    std::vector<ParamValue> params;        // its dialog parameters, in order
    std::map<std::string, double> tuning;  // its tuning inputs by element name
    SearchPath path;
};

struct Design {
    std::string block, law; // law: the one the block is meant for, empty when none
    std::vector<std::string> input_names, output_names;
    std::vector<double> inputs, outputs;
    std::vector<std::string> derived; // inputs or parameters not given but derived, as NAME=VALUE
};

// The block's inputs by element name (the model, T0, the tuning values), run once through its plug-in.
// Throws IdentifyError for a block that designs nothing, reads another order, lacks an input or is given
// one it does not have; HostError from the plug-in.
Design design_from_model(const DesignRequest& r, const std::vector<double>& theta, int order, const SamplePeriod& T0);

struct IdentifyRequest {
    std::string data;                // the CSV file
    std::string u, y;                // column selectors: a header name, or a 1-based number
    std::optional<std::string> time; // the time column; left out, a column named "time" if there is one
    ModelStructure model{2, 0};
    std::optional<double> T0;        // left out, the time column's spacing
    bool recursive = false;          // the loop's recursive estimator instead of batch least squares
    EstimatorSettings estimator = scenario_defaults().estimator;
    std::optional<std::string> out;  // recursive: the estimate over time, a CSV file or a folder
    std::optional<DesignRequest> design;
    std::optional<std::string> validate; // a second data file (the same columns) the model is judged on
    std::optional<std::string> scenario; // a scenario file to write: the identified loop (needs design)
    std::optional<std::string> plot;     // measured y against the model's output, and the residuals (.svg, .png, .pdf)
};

// The model judged on data not used for the fit.
struct Validation {
    std::size_t samples = 0;
    ModelFit quality;
    std::vector<double> u, y, x; // x: the time column, else k·T0, else k
};

struct IdentifyResult {
    std::size_t samples = 0;
    std::vector<std::string> columns;  // the names of u, y and, when there is one, the time column
    bool has_time = false;
    std::vector<std::string> names;    // a1 b1 a2 b2 [a3 b3]
    std::vector<double> theta;
    std::size_t regression_rows = 0;
    ModelFit quality;
    SamplePeriod T0;
    UltimatePoint ultimate;
    std::optional<double> final_trace_P;     // recursive
    std::optional<std::string> estimate_file; // recursive with out
    std::optional<Design> design;
    std::vector<double> u, y, x;              // the data fitted; x: the time column, else k·T0, else k
    std::optional<Validation> validation;
    std::optional<std::string> scenario_file, plot_file; // the paths written
};

// Reads, fits and designs; writes the estimate file last, once everything else has succeeded. Throws
// IdentifyError, CsvError, HostError, PublishError.
IdentifyResult identify_data(const IdentifyRequest& r);

// The recursive estimate over time as CSV (time or sample index, the parameters, trace(P)) at `target` (a
// file, or estimate.csv in a folder), written through the result publisher. Returns the path written.
std::string write_estimate(const std::string& target, const RecursiveFit& fit, const std::vector<std::string>& names,
                           const std::vector<double>* time, const SamplePeriod& T0);

} // namespace selftune::sim
