// Results of a run: result.csv streamed as the run goes, the metrics accumulated on the way, a thinned
// copy of the signals for the plot (memory bounded however long the run), and summary.json.
//
// sim/results/ is the wing that turns a loop's steps into findings, above sim/loop/ and below the output:
// the metrics and summary (this file), the verdict and the divergence watch (verdict), the poles of the
// designed and the true closed loop (design_health), and one prepared run stepped to its end with its
// metrics gathered (prepared_run), which is how the command line, the studies and the public API run.
#pragma once

#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "results/design_health.hpp"
#include "results/estimate_error.hpp"
#include "results/instability.hpp"
#include "loop/loop.hpp"
#include "results/raw_buffer.hpp"
#include "results/verdict.hpp"

namespace selftune::sim {

// Performance of the response to one set-point step (times in seconds from the step). The levels are the
// scenario's metrics.rise_low, rise_high and settling_band (10 %, 90 % and 2 % by default).
struct StepMetrics {
    double at = 0.0, from = 0.0, to = 0.0;
    double overshoot = 0.0;  // percent of the step beyond the new set point
    double undershoot = 0.0; // percent of the step the output first moved the wrong way (inverse response)
    double peak_time = NAN;  // time of the largest value in the step's direction
    double rise_time = NAN;  // rise_low to rise_high; NaN when not reached
    double settling_time = NAN; // last entry into the band; NaN when not settled before the response ended
    bool ended_by_run = false;  // the run ended (or stopped) during this response, not the next step
    // y moved from where it stood at the step toward the new set point by more than the settling band:
    // without that, y did not follow the step and it has no rise or settling time.
    bool followed = false;
    double y_at_step = 0.0;
    // The error left at the end of the response: mean |w - y| over its last kEndSamples samples (fewer
    // in a shorter one), in percent of the step. A response that creeps toward the set point and never
    // settles shows here what overshoot and settling time cannot.
    double steady_error = NAN;
    static constexpr int kEndSamples = 5;
    double end_e[kEndSamples] = {};
    int end_n = 0;
    // running values
    long long k0 = 0;
    long long k10 = -1, k90 = -1;
    long long k_peak = -1;
    double peak = -INFINITY;
    double a_min = INFINITY, a_max = -INFINITY; // range of y - from so far
    long long last_outside = -1;
    bool outside_at_end = false;
};

// A whole-run figure of one step-response metric: its value for the first and the last set-point step and
// the median over the measured steps (the first kMaxSteps), NaN where it could not be measured.
struct StepSummary {
    double first = NAN, last = NAN, median = NAN;
    long long measured = 0; // steps where it could be measured
};

// The steady-state tracking error of a ramp or a sine: RMS and largest |e| over the last period of the
// sine, or the last metrics.tail_steps samples of the ramp (controlled samples only).
struct TrackingError {
    bool applies = false;
    long long window = 0;   // samples asked for
    long long samples = 0;  // samples it was taken over (fewer when the run was shorter)
    double rms = NAN, max_abs = NAN;
};

class Metrics {
public:
    // Step responses are measured for set points made of steps (steps, square wave); tracking_window > 0
    // asks for the steady-state tracking error over that many last samples.
    Metrics(double T0, bool detect_steps, const MetricsSettings& settings = default_settings(),
            long long tracking_window = 0);
    // What the verdict needs inline; the performance figures, when measured, in add_performance.
    void add(const StepRecord& r) {
        ++steps_run;
        last_k_ = r.k;
        envelope.add(r);
        nonfinite_.record(r.coef);
        if (ms_.performance) add_performance(r);
        else if (r.controlled) ++controlled_steps;
    }
    double T0() const { return T0_; }
    void finish(const Loop& loop);
    // The same for a controller run without its process; true_theta as Loop::true_theta gives it, or null.
    // process: the process as sampled, when known (in or outside the model class).
    void finish(const ControllerSide& controller, const std::vector<double>* true_theta,
                const DiscreteModel* process = nullptr);
    double iae = 0.0, ise = 0.0, effort = 0.0, variation = 0.0;
    long long controlled_steps = 0;
    long long steps_run = 0;         // steps the run made (fewer than the scenario's when it diverged)
    long long steps_total = 0;       // set-point steps seen (only the first kMaxSteps are kept)
    std::vector<StepMetrics> steps;
    StepMetrics last_step;           // the last set-point step's response (valid when steps_total > 0)
    StepSummary overshoot, undershoot, peak_time, rise_time, settling_time;
    TrackingError tracking;
    std::vector<double> final_theta, final_true;
    bool has_offset = false;
    double final_offset = NAN;       // the estimated constant term, with estimator.offset
    bool in_class = false;
    double final_error = NAN;        // Euclidean norm of estimate minus true parameters
    double final_relative_error = NAN; // the same over the norm of the true parameters
    EstimateError estimate_figures;  // worst parameter, static gain, frequency response (in the class only)
    // From this time on the relative error stayed below 5 % to the end of the run; NaN when it did not
    // (estimate_never_close says whether the process was in the class and the error just stayed above).
    double estimate_time_to_5_percent = NAN;
    double max_abs_u = 0.0;
    double max_abs_y = 0.0, max_abs_e = 0.0; // over the controlled part, like max_abs_u
    Verdict verdict;
    EnvelopeWatch envelope;          // the error envelope window by window, for the instability finding
    static constexpr size_t kMaxSteps = 1000;
    static constexpr double kEstimateClose = 0.05;
    static const MetricsSettings& default_settings();

private:
    void add_performance(const StepRecord& r);
    void close_step();
    double T0_;
    bool detect_steps_;
    MetricsSettings ms_;
    bool have_prev_ = false;
    double w_prev_ = 0.0, u_prev_ = 0.0;
    bool open_ = false;
    StepMetrics cur_;
    std::vector<double> tail_;       // ring of the last tracking errors
    size_t tail_next_ = 0;
    long long last_far_ = -1;        // last step whose estimate was 5 % or more off, or had no truth
    long long last_k_ = -1;
    NonFiniteSteps nonfinite_;
};

// Signals kept for the plot, memory bounded however long the run: the time axis in at most `capacity`
// columns (never more than kMaxColumns, a few per pixel of the plot). Each column holds, per channel, its
// first and last value and its smallest and largest finite value over 1, 2, 4, ... steps: while the run
// fits, one step per column (every sample exactly, drawn as stairs); once it does not, neighbouring columns
// merge and each holds twice as many steps (drawn as the min/max envelope).
class PlotBuffer {
public:
    static constexpr size_t kMaxColumns = 2048;
    // Channels per step, in this order (width of them, plot_row_width): w, y, u, e = w - y, the estimate,
    // the coefficients, the true parameters (NaN when unknown).
    static constexpr size_t kW = 0, kY = 1, kU = 2, kE = 3, kTheta = 4;

    PlotBuffer(size_t capacity, size_t width);
    void add(const StepRecord& r);
    size_t rows() const { return cols_; } // columns in use
    size_t width() const { return width_; }
    long long steps() const { return steps_; }
    long long steps_per_column() const { return per_col_; }
    double time(size_t c) const { return times_[2 * c]; }     // of the column's first step
    double last_time(size_t c) const { return times_[2 * c + 1]; }
    double first(size_t c, size_t ch) const { return cell(c, ch)[0]; }
    double last(size_t c, size_t ch) const { return cell(c, ch)[1]; }
    // Smallest and largest finite value; min > max when the column has none.
    double min(size_t c, size_t ch) const { return cell(c, ch)[2]; }
    double max(size_t c, size_t ch) const { return cell(c, ch)[3]; }
    // The process output between the samples (StepRecord::between): points per step, 0 when none; the
    // points of a column while it holds one step, and the smallest and largest of every column.
    size_t between_points() const { return nb_; }
    const double* between(size_t c) const { return per_col_ == 1 && nb_ ? &between_[c * nb_] : nullptr; }
    double between_min(size_t c) const { return nb_ ? between_range_[2 * c] : INFINITY; }
    double between_max(size_t c) const { return nb_ ? between_range_[2 * c + 1] : -INFINITY; }

private:
    const double* cell(size_t c, size_t ch) const { return &cells_[(c * width_ + ch) * 4]; }
    void merge_pairs();
    size_t cap_, width_;
    size_t cols_ = 0, nb_ = 0;
    long long per_col_ = 1, steps_ = 0;
    std::vector<double> cells_, times_, between_, between_range_, scratch_;
};

// result.csv, written as the run goes to a stream its caller opened and closes (the publisher's temporary
// file, which checks every write). Rows are gathered as numbers in chunks; up to four threads turn whole
// chunks into text (the shortest round-trip form of every number, as std::to_chars writes it) and write the
// chunks in their order, each in one block, while the loop goes on. Memory stays at a fixed number of chunks
// however long the run.
class CsvWriter {
public:
    CsvWriter(std::FILE* out, const std::vector<std::string>& header);
    ~CsvWriter();
    CsvWriter(const CsvWriter&) = delete;
    CsvWriter& operator=(const CsvWriter&) = delete;
    void add(const StepRecord& r);
    // Hands every row added so far to the stream.
    void flush();

private:
    struct Chunk {
        std::vector<double> values; // row after row: t, w, y, u, theta, coef, trace_P, true theta
        std::vector<char> truth;    // per row: whether the true theta is known
        size_t rows = 0;
        RawBuffer text;
        size_t text_size = 0;
        bool queued = false, formatted = false;
    };
    static constexpr size_t kRows = 2048; // rows per chunk

    void start(const StepRecord& r);
    void format(Chunk& c) const;
    void submit(size_t index);
    void write_oldest();
    void written(Chunk& c);
    void wait_written();
    void stop_workers();
    void start_workers();
    void allocate(size_t chunks);
    bool ring_grown_ = false; // the full ring and the threads are there (the run outgrew one chunk)
    void work();

    std::FILE* f_ = nullptr;
    size_t ntheta_ = 0, ncoef_ = 0;
    size_t ntrue_ = 0; // columns of true parameters at the end of each row
    size_t columns_ = 0; // of the header
    size_t stride_ = 0;  // numbers per row
    size_t row_max_ = 0; // bytes a row can take at most

    std::vector<Chunk> ring_;
    size_t filling_ = 0, oldest_ = 0, pending_ = 0; // pending_: chunks submitted and not yet written
    bool writing_ = false; // a formatting thread is writing the oldest chunk
    std::mutex mutex_;
    std::condition_variable work_ready_, chunk_done_;
    std::deque<size_t> queue_;
    std::vector<std::thread> workers_;
    bool stopping_ = false;
};

std::vector<std::string> csv_header(const Wiring& w, bool with_truth);

// Why a step's rise or settling time could not be measured ("not reached before the next set-point step").
std::string rise_missing(const StepMetrics& st);
std::string settling_missing(const StepMetrics& st);

// One row of the result table as numbers, in csv_header's columns: t, w, y, u, theta, coef, trace_P and, when
// the header has them (ntrue of them), the true parameters, NaN where result.csv leaves the cell empty.
void result_row(const StepRecord& r, size_t ntrue, std::vector<double>& row);

// The metrics as named scalars (the `summary` struct of result.mat): the rows of the metrics table shown
// there (metric_table.hpp), non-finite ones as NaN.
std::vector<std::pair<std::string, double>> metric_scalars(const Metrics& m);

// summary.json: the resolved scenario, the blocks and their wiring, the metrics.
std::string summary_json(const Scenario& s, const Wiring& w, const Metrics& m, const std::vector<std::string>& files);

} // namespace selftune::sim
