// libFuzzer harness for identification from measured data: any text either reads as the u, y (and time)
// columns of a CSV file or is refused with a CsvError; what reads is fitted by batch least squares and by
// the loop's recursive estimator (each may refuse with an IdentifyError), and replayed as a held signal,
// which never leaves the range of its samples. The first byte chooses the model order and delay, whether
// non-finite cells are accepted and how the signal moves between samples.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "scenario/csv_data.hpp"
#include "studies/identify.hpp"

using namespace selftune::sim;

namespace {

// The columns u, y and, when the file has a third, the time; nothing when the text is refused.
bool read_columns(const std::string& text, bool nonfinite, CsvColumns& out) {
    CsvOptions options;
    options.allow_nonfinite = nonfinite;
    for (size_t n : {3u, 2u}) {
        std::vector<ColumnSelector> selectors;
        for (size_t c = 1; c <= n; ++c) selectors.emplace_back(c);
        try {
            std::istringstream in(text);
            out = read_csv_columns(in, "fuzz", selectors, options);
            return true;
        } catch (const CsvError&) {
        }
    }
    return false;
}

void replay(const CsvColumns& data, Interpolation interpolation) {
    std::vector<double> t = data.columns.size() > 2 ? data.columns[2] : std::vector<double>();
    if (t.empty())
        for (size_t k = 0; k < data.rows(); ++k) t.push_back(static_cast<double>(k));
    const std::vector<double>& v = data.columns[1];
    try {
        HeldSignal s(t, v, interpolation);
        const double lo = *std::min_element(v.begin(), v.end()), hi = *std::max_element(v.begin(), v.end());
        std::vector<double> at = {t.front() - 1.0, t.back() + 1.0};
        for (size_t k = 0; k < t.size(); ++k) {
            at.push_back(t[k]);
            if (k + 1 < t.size()) at.push_back(t[k] + (t[k + 1] - t[k]) / 2);
        }
        // In order, as the loop reads, and then backwards, which finds each sample again.
        for (int pass = 0; pass < 2; ++pass) {
            for (double x : at) {
                const double w = s.at(x);
                if (!(w >= lo && w <= hi)) __builtin_trap();
            }
            std::reverse(at.begin(), at.end());
        }
    } catch (const std::invalid_argument&) {
        // Times that do not increase or values that are not finite: refused, as the scenario reader does.
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t choice = data[0];
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    CsvColumns columns;
    if (!read_columns(text, choice & 1, columns)) return 0;
    if (columns.columns.size() < 2 || columns.columns[0].size() != columns.rows() ||
        columns.columns[1].size() != columns.rows())
        __builtin_trap();
    const ModelStructure model{(choice & 2) ? 3 : 2, (choice >> 2) & 3};
    const std::vector<double>& u = columns.columns[0];
    const std::vector<double>& y = columns.columns[1];
    try {
        const BatchFit fit = fit_batch(u, y, model);
        if (fit.theta.size() != static_cast<size_t>(model.params()) || fit.simulated.size() != y.size())
            __builtin_trap();
    } catch (const IdentifyError&) {
    }
    try {
        const RecursiveFit fit = fit_recursive(u, y, model);
        if (fit.rows() != y.size() || fit.trace_P.size() != y.size()) __builtin_trap();
    } catch (const IdentifyError&) {
    }
    if (columns.rows() > 0) replay(columns, (choice & 16) ? Interpolation::linear : Interpolation::zero_order_hold);
    return 0;
}
