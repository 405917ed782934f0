// Results: streamed CSV, metrics of the set-point responses and of the estimate, the thinned plot copy, summary.json.
#include "results/results.hpp"

#include <algorithm>
#include <csignal>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "results/metric_table.hpp"
#include "results/number_text.hpp"
#include "selftune/version.hpp"

namespace selftune::sim {

// One shared instance, made on the first call and kept for the rest of the program, so a caller
// may hold on to the reference.
const MetricsSettings& Metrics::default_settings() {
    static const MetricsSettings d{0.1, 0.9, 0.02, 50};
    return d;
}

// A tracking window of zero or less leaves the tracking error out; a positive one makes tail_ a
// ring of the last tracking_window errors.
Metrics::Metrics(double T0, bool detect_steps, const MetricsSettings& settings, long long tracking_window)
    : T0_(T0), detect_steps_(detect_steps), ms_(settings) {
    if (tracking_window > 0) {
        tracking.applies = true;
        tracking.window = tracking_window;
        // At most 65536 samples are reserved up front; a longer window grows as samples arrive, so
        // a short run does not pay for a window it cannot fill.
        tail_.reserve(static_cast<size_t>(std::min<long long>(tracking_window, 1 << 16)));
    }
}

// Turns the raw indices and extremes gathered in cur_ into times and percentages and files the
// response. With no response open it does nothing, so both a new set-point step and finish() can
// call it without asking first.
void Metrics::close_step() {
    if (!open_) return;
    StepMetrics& s = cur_;
    // Times come from differences of sample indices: k10 = 12 and k90 = 20 at T0 = 0.05 give a
    // rise time of 0.4. A response that missed either level, or did not follow the step, gets
    // none.
    if (s.followed && s.k10 >= 0 && s.k90 >= 0) s.rise_time = static_cast<double>(s.k90 - s.k10) * T0_;
    if (s.k_peak >= 0) s.peak_time = static_cast<double>(s.k_peak - s.k0) * T0_;
    // Settled from the first step after the last sample outside the band; a response that never left
    // the band settled at once.
    if (s.followed && !s.outside_at_end)
        s.settling_time = static_cast<double>(std::max(s.last_outside + 1, s.k0) - s.k0) * T0_;
    // end_e is a ring, but a mean does not depend on where it starts. The result is in percent of
    // the step: a mean error of 0.02 on a step of 2 gives 1. The division is sound because a
    // response opens only when the set-point has really changed.
    if (s.end_n > 0) {
        const int n = std::min(s.end_n, StepMetrics::kEndSamples);
        double sum = 0.0;
        for (int i = 0; i < n; ++i) sum += s.end_e[i];
        s.steady_error = sum / n / std::fabs(s.to - s.from) * 100.0;
    }
    // The list stops growing at kMaxSteps, while last_step is replaced every time, so the newest
    // response stays known in a run with more steps than are kept.
    if (steps.size() < kMaxSteps) steps.push_back(s);
    last_step = s;
    open_ = false;
}

// Takes one record into the running figures. The estimate is judged on every record, the control
// figures on controlled ones alone. The previous set-point and input are stored at the end,
// because the tests before that compare this record with the last one.
void Metrics::add_performance(const StepRecord& r) {
    if (r.true_theta) {
        // Relative error of the estimate, compared squared: |θ - θ*|² against (5 %)² |θ*|².
        const std::vector<double>& t = *r.true_theta;
        double d = 0.0, n = 0.0;
        for (size_t i = 0; i < r.theta.size(); ++i) {
            d += (r.theta[i] - t[i]) * (r.theta[i] - t[i]);
            n += t[i] * t[i];
        }
        // The test is negated so that a NaN in the estimate counts as far: any comparison with NaN
        // is false. True parameters that are all zero count as far too, since d cannot be below 0.
        if (!(d < kEstimateClose * kEstimateClose * n)) last_far_ = r.k;
    } else {
        // Without true parameters at this step closeness cannot be shown, so the step counts as
        // far and the time to 5 percent starts after it.
        last_far_ = r.k;
    }
    if (r.controlled) {
        const double e = r.w - r.y;
        iae += std::fabs(e) * T0_;
        ise += e * e * T0_;
        effort += r.u * r.u * T0_;
        // The first controlled step has no earlier controlled input to differ from, so it adds
        // nothing. Later ones compare with the last controlled input, even across uncontrolled
        // steps.
        if (controlled_steps > 0) variation += std::fabs(r.u - u_prev_);
        max_abs_u = std::max(max_abs_u, std::fabs(r.u));
        max_abs_y = std::max(max_abs_y, std::fabs(r.y));
        max_abs_e = std::max(max_abs_e, std::fabs(e));
        ++controlled_steps;
        if (tracking.applies) {
            // Fills first, then overwrites the oldest. With a window of 3, the errors e0, e1, e2
            // are appended, e3 replaces e0, e4 replaces e1, and after e5 the index wraps to 0.
            if (tail_.size() < static_cast<size_t>(tracking.window)) tail_.push_back(e);
            else {
                tail_[tail_next_] = e;
                tail_next_ = tail_next_ + 1 == tail_.size() ? 0 : tail_next_ + 1;
            }
        }
        // A set-point step opens a new response; its metrics close at the next step or at the end.
        if (detect_steps_ && have_prev_ && std::fabs(r.w - w_prev_) > 1e-12 * std::max(1.0, std::fabs(r.w))) {
            // The open response must be filed before cur_ is reset, or its figures would be lost.
            // At the first change none is open and the call does nothing.
            close_step();
            cur_ = StepMetrics{};
            cur_.at = r.t;
            cur_.from = w_prev_;
            cur_.to = r.w;
            cur_.k0 = r.k;
            // Where y stood when the step came, which need not be the old set-point. Following is
            // judged from here, so an offset left over from before is not taken for a reaction to
            // this step.
            cur_.y_at_step = r.y;
            // From here the sample that brought the step is measured as the first of the new
            // response, in the block below.
            open_ = true;
            ++steps_total;
        }
        if (open_) {
            StepMetrics& s = cur_;
            const double d = s.to - s.from;
            // rel = (y - from) / d, the response in fractions of the step, is monotone in y - from (a
            // rounded quotient by a fixed d never reverses an order): overshoot, undershoot and the peak only
            // move when y - from leaves the range it has covered so far. Inside it, and once both rise
            // levels are reached, the quotient is left out.
            const double a = r.y - s.from;
            if (s.k90 < 0 || s.k10 < 0 || a > s.a_max || a < s.a_min) {
                if (a > s.a_max) s.a_max = a;
                if (a < s.a_min) s.a_min = a;
                // Dividing by the signed step makes rises and falls alike: from 1 to 3 with y =
                // 3.2 gives 2.2 / 2 = 1.1, and from 3 to 1 with y = 0.8 gives -2.2 / -2 = 1.1.
                // Both are an overshoot of 10 percent.
                const double rel = a / d;
                // The two levels are tested independently, so one sample that jumps past both sets
                // both indices and the rise time is 0.
                if (s.k10 < 0 && rel >= ms_.rise_low) s.k10 = r.k;
                if (s.k90 < 0 && rel >= ms_.rise_high) s.k90 = r.k;
                s.overshoot = std::max(s.overshoot, (rel - 1.0) * 100.0);
                s.undershoot = std::max(s.undershoot, -rel * 100.0);
                if (rel > s.peak) {
                    s.peak = rel;
                    s.k_peak = r.k;
                }
            }
            // end_n counts every sample of the response while the remainder picks the slot, so the
            // last kEndSamples errors remain and close_step() can tell a part-filled ring from a
            // full one.
            s.end_e[s.end_n++ % StepMetrics::kEndSamples] = std::fabs(r.w - r.y);
            const bool outside = std::fabs(r.y - s.to) > ms_.settling_band * std::fabs(d);
            if (outside) s.last_outside = r.k;
            // Overwritten at each sample, so at the close it tells whether the last one was
            // outside the band. In that case close_step() gives no settling time, however long y
            // was inside earlier.
            s.outside_at_end = outside;
            // Once set it stays set for this response. y must move from y_at_step towards the new
            // level by more than the settling band: for a step of 2 and a band of 0.02, by more
            // than 0.04. Moving the wrong way gives a negative quotient and does not count.
            if (!s.followed && (r.y - s.y_at_step) / d > ms_.settling_band) s.followed = true;
        }
        u_prev_ = r.u;
    }
    // Stored for uncontrolled records as well, so a set-point change made before control began
    // does not open a response at the first controlled step.
    w_prev_ = r.w;
    have_prev_ = true;
}

namespace {

// First, last and median of one metric over the kept steps and the last step.
StepSummary summarise(const std::vector<StepMetrics>& steps, const StepMetrics& last, long long total,
                      double StepMetrics::*field) {
    StepSummary out;
    // With no step opened there is no front() to read. When total is positive, finish() has
    // already closed the last response, so the list has its first entry.
    if (total == 0) return out;
    out.first = steps.front().*field;
    out.last = last.*field;
    std::vector<double> v;
    // Responses that lack the figure are left out of the median and of the measured count, whereas
    // first and last are passed on even when not finite.
    for (const StepMetrics& s : steps)
        if (std::isfinite(s.*field)) v.push_back(s.*field);
    out.measured = static_cast<long long>(v.size());
    if (!v.empty()) {
        std::sort(v.begin(), v.end());
        const size_t h = v.size() / 2;
        // An even count averages the middle two: 2, 4, 7, 9 gives 5.5.
        out.median = v.size() % 2 ? v[h] : 0.5 * (v[h - 1] + v[h]);
    }
    return out;
}

} // namespace

// The plant is noted after the other overload has run, so it is added to a verdict that is already
// worked out.
void Metrics::finish(const Loop& loop) {
    finish(loop.controller(), loop.true_theta(), loop.sampled_process());
    note_plant(verdict, loop.plant().process());
}

// Works out the end-of-run figures in dependency order: the open response is closed before the
// summaries read it, the final estimate is copied before its error is taken, and the verdict comes
// before the estimate's band, which uses the gain crossover found there.
void Metrics::finish(const ControllerSide& loop, const std::vector<double>* true_theta, const DiscreteModel* process) {
    if (!ms_.performance) {
        // Nothing was measured: the figures are none rather than the zeros they started from.
        iae = ise = effort = variation = NAN;
        max_abs_u = max_abs_y = max_abs_e = NAN;
        // Turned off so that the block below works out nothing and summary.json shows null for the
        // tracking error.
        tracking.applies = false;
    }
    // Set before close_step() copies cur_ into the list. The texts for missing figures use it to
    // tell the end of the run from the next set-point step.
    if (open_) cur_.ended_by_run = true;
    close_step();
    overshoot = summarise(steps, last_step, steps_total, &StepMetrics::overshoot);
    undershoot = summarise(steps, last_step, steps_total, &StepMetrics::undershoot);
    peak_time = summarise(steps, last_step, steps_total, &StepMetrics::peak_time);
    rise_time = summarise(steps, last_step, steps_total, &StepMetrics::rise_time);
    settling_time = summarise(steps, last_step, steps_total, &StepMetrics::settling_time);
    if (tracking.applies && !tail_.empty()) {
        double ss = 0.0, mx = 0.0;
        for (double e : tail_) {
            ss += e * e;
            mx = std::max(mx, std::fabs(e));
        }
        // Fewer than the window when the run had fewer controlled steps than that; rms and maximum
        // then cover what there is.
        tracking.samples = static_cast<long long>(tail_.size());
        tracking.rms = std::sqrt(ss / static_cast<double>(tail_.size()));
        tracking.max_abs = mx;
    }
    const Estimator& e = loop.estimator();
    final_theta.assign(e.theta(), e.theta() + e.size());
    has_offset = e.has_offset();
    if (has_offset) final_offset = e.offset();
    if (const std::vector<double>* t = true_theta) {
        in_class = true;
        final_true = *t;
        double s = 0.0, n = 0.0;
        for (size_t i = 0; i < final_theta.size(); ++i) {
            s += (final_theta[i] - final_true[i]) * (final_theta[i] - final_true[i]);
            n += final_true[i] * final_true[i];
        }
        final_error = std::sqrt(s);
        // Relative to the norm of the true parameters. If that is zero the quotient is not finite,
        // and the summary shows null.
        final_relative_error = final_error / std::sqrt(n);
        // Counted from the last far step, not the first close one, so an estimate that came close
        // and drifted away again gets the later time. With last_far_ = 99 and T0 = 0.1 it is 10.
        // If the last step is itself far, no time is set.
        if (ms_.performance && last_far_ < last_k_) estimate_time_to_5_percent = static_cast<double>(last_far_ + 1) * T0_;
    }
    envelope.finish(loop, process);
    // Takes the envelope as finished on the line above, so the two calls cannot change places.
    finish_verdict(verdict, loop, true_theta, process, steps_run, nonfinite_.non_finite(), nonfinite_.first(), envelope);
    if (in_class)
        estimate_figures = estimate_error(final_theta, final_true, T0_,
                                          estimate_band(verdict.design.actual_margins.gain_crossover, T0_));
}

// The plot copy holds a bounded number of columns, each covering per_col_ consecutive steps. For
// each channel a column stores four numbers in cells_: first, last, lowest and highest value.
// times_ holds the first and last time of each column.
PlotBuffer::PlotBuffer(size_t capacity, size_t width)
    : cap_(std::clamp<size_t>(capacity, 2, kMaxColumns)), width_(width), scratch_(width) {}

namespace {
// Widens [lo, hi] by a finite v.
inline void widen(double& lo, double& hi, double v) {
    // A column with no finite value keeps lo = +infinity and hi = -infinity. Those are neutral for
    // min and max, so merging it with another column gives the other's range unchanged.
    if (!std::isfinite(v)) return;
    lo = std::min(lo, v);
    hi = std::max(hi, v);
}
} // namespace

// Halves the resolution in place: columns 0 and 1 become 0, 2 and 3 become 1, and so on. Going
// upwards is safe because the target c is never beyond the source 2c, so no column is overwritten
// before it is read.
void PlotBuffer::merge_pairs() {
    const size_t kept = (cols_ + 1) / 2;
    for (size_t c = 0; c < kept; ++c) {
        // With an odd count the last column has no partner and is paired with itself, which leaves
        // its values as they were. It is then half full, and the next steps go on filling it.
        const size_t a = 2 * c, b = std::min(2 * c + 1, cols_ - 1);
        for (size_t ch = 0; ch < width_; ++ch) {
            double* dst = &cells_[(c * width_ + ch) * 4];
            const double* ca = &cells_[(a * width_ + ch) * 4];
            const double* cb = &cells_[(b * width_ + ch) * 4];
            // All four results are read before the first is stored: for c = 0 the target is the
            // first source column itself.
            const double f = ca[0], l = cb[1];
            double lo = std::min(ca[2], cb[2]), hi = std::max(ca[3], cb[3]);
            dst[0] = f;
            dst[1] = l;
            dst[2] = lo;
            dst[3] = hi;
        }
        times_[2 * c] = times_[2 * a];
        times_[2 * c + 1] = times_[2 * b + 1];
        if (nb_) {
            between_range_[2 * c] = std::min(between_range_[2 * a], between_range_[2 * b]);
            between_range_[2 * c + 1] = std::max(between_range_[2 * a + 1], between_range_[2 * b + 1]);
        }
    }
    cols_ = kept;
    cells_.resize(cols_ * width_ * 4);
    times_.resize(2 * cols_);
    between_range_.resize(nb_ ? 2 * cols_ : 0);
    // Single steps are gone: the points between them with them.
    between_.clear();
    // Gives the memory back. per_col_ only grows, so single points are not gathered again.
    between_.shrink_to_fit();
    per_col_ *= 2;
}

// Puts one step into its column, first merging pairs when the columns have run out. Memory
// therefore stays bounded for a run of any length, and extremes survive the thinning.
void PlotBuffer::add(const StepRecord& r) {
    // The first record fixes how many points between samples there are; later records are cut or
    // padded to that number.
    if (steps_ == 0) nb_ = r.between.size();
    double* v = scratch_.data();
    const size_t nt = r.theta.size(), nc = r.coef.size();
    const double row_head[4] = {r.w, r.y, r.u, r.w - r.y};
    // The channels in order are w, y, u, the error w - y, the estimate, the synthesis outputs and
    // the true parameters. With 4 parameters and 3 outputs these take 0 to 3, 4 to 7, 8 to 10 and
    // 11 to 14. Places without a value, such as an unknown truth, become NaN.
    for (size_t i = 0; i < width_; ++i) {
        if (i < 4) v[i] = row_head[i];
        else if (i < 4 + nt) v[i] = r.theta[i - 4];
        else if (i < 4 + nt + nc) v[i] = r.coef[i - 4 - nt];
        else if (i < 4 + 2 * nt + nc && r.true_theta) v[i] = (*r.true_theta)[i - 4 - nt - nc];
        else v[i] = NAN;
    }
    size_t c = static_cast<size_t>(steps_ / per_col_);
    if (c >= cap_) {
        merge_pairs();
        // One merge is enough. With 4 columns of one step each, the step with index 4 asks for
        // column 4; after the merge there are 2 columns of two steps, and 4 / 2 gives column 2,
        // the next new one.
        c = static_cast<size_t>(steps_ / per_col_);
    }
    ++steps_;
    double blo = INFINITY, bhi = -INFINITY;
    for (size_t j = 0; j < nb_ && j < r.between.size(); ++j) widen(blo, bhi, r.between[j]);
    if (c == cols_) {
        ++cols_;
        for (size_t ch = 0; ch < width_; ++ch) {
            // Starts from an empty range rather than from v, so that a NaN or infinity in the
            // first step does not spoil the extremes of the steps that follow.
            double lo = INFINITY, hi = -INFINITY;
            widen(lo, hi, v[ch]);
            cells_.insert(cells_.end(), {v[ch], v[ch], lo, hi});
        }
        times_.insert(times_.end(), {r.t, r.t});
        if (nb_) {
            between_range_.insert(between_range_.end(), {blo, bhi});
            // The single points are kept only while a column is one step; after the first merge
            // their range alone is stored.
            if (per_col_ == 1) {
                const size_t at = between_.size();
                // Filled with NaN first, so that a record with fewer points still takes nb_ places
                // and the index of a step stays a plain multiple.
                between_.resize(at + nb_, NAN);
                std::copy_n(r.between.begin(), std::min(nb_, r.between.size()), between_.begin() + at);
            }
        }
        return;
    }
    // A later step in the same column: the first value stays, the last is replaced and the range
    // widens.
    for (size_t ch = 0; ch < width_; ++ch) {
        double* cl = &cells_[(c * width_ + ch) * 4];
        cl[1] = v[ch];
        widen(cl[2], cl[3], v[ch]);
    }
    times_[2 * c + 1] = r.t;
    if (nb_) {
        between_range_[2 * c] = std::min(between_range_[2 * c], blo);
        between_range_[2 * c + 1] = std::max(between_range_[2 * c + 1], bhi);
    }
}

// The order here must match the one in which CsvWriter::add and result_row lay out a row. The
// suffix "_true" also matters: the writer counts the true-parameter columns by it.
std::vector<std::string> csv_header(const Wiring& w, bool with_truth) {
    std::vector<std::string> h = {"time", "w", "y", "u"};
    const std::vector<std::string> m = model_names(w.order);
    h.insert(h.end(), m.begin(), m.end());
    h.insert(h.end(), w.synthesis_outputs.begin(), w.synthesis_outputs.end());
    h.push_back("trace_P");
    if (with_truth)
        for (const std::string& n : m) h.push_back(n + "_true");
    return h;
}

CsvWriter::CsvWriter(std::FILE* out, const std::vector<std::string>& header) : f_(out) {
    // The columns: time, w, y, u, the estimate, the synthesis outputs, trace_P, and, where the process has
    // them, the true parameters last.
    ntrue_ = static_cast<size_t>(
        std::count_if(header.begin(), header.end(), [](const std::string& h) { return h.ends_with("_true"); }));
    columns_ = header.size();
    // A number takes at most kShortestMax characters, one more with its separator.
    row_max_ = (kShortestMax + 1) * header.size() + 1;

    // Must come before anything else is done with the stream, so it stands ahead of the header's
    // write.
    std::setvbuf(f_, nullptr, _IONBF, 0); // everything arrives in blocks
    std::string line;
    for (size_t i = 0; i < header.size(); ++i) {
        if (i) line += ',';
        line += header[i];
    }
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), f_); // the stream's owner checks every write

}

// The chunks and the formatting threads, once the first row tells how many estimate and synthesis columns
// there are.
void CsvWriter::start(const StepRecord& r) {
    ntheta_ = r.theta.size();
    ncoef_ = r.coef.size();
    // Four signals, the estimate, the synthesis outputs, trace_P and the true parameters: with 4,
    // 3 and 4 of the variable ones, 4 + 4 + 3 + 1 + 4 = 16 numbers a row.
    stride_ = 4 + ntheta_ + ncoef_ + 1 + ntrue_;
    if (stride_ != columns_) throw std::logic_error("result.csv: a row does not match the header");
    // One chunk to begin with: a run shorter than a chunk starts no thread and fills no more memory.
    allocate(1);
}

// The ring of chunks and the formatting threads, once a run fills its first chunk.
void CsvWriter::start_workers() {
    const unsigned cores = std::thread::hardware_concurrency();
    // One core is left to the loop: 8 cores give 4 threads and a ring of 9 chunks, 2 cores give 1
    // thread and 3 chunks. With one core, or when the count is unknown and reported as 0, no
    // thread starts and the loop's thread formats and writes.
    const size_t threads = cores > 1 ? std::min<size_t>(4, cores - 1) : 0;
    allocate(threads ? 2 * threads + 1 : 1);
    // SIGINT and SIGTERM go to the loop's thread, which stops the run at its next step; a formatting thread
    // finishes the write it is in and takes up nothing more.
    sigset_t stop, saved;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    // A new thread inherits the signal mask of the one that creates it, so the signals are blocked
    // before the threads start and this thread's own mask is restored after.
    pthread_sigmask(SIG_BLOCK, &stop, &saved);
    for (size_t i = 0; i < threads; ++i) workers_.emplace_back([this] { work(); });
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
}

// Adds chunks and keeps the ones there, with the rows already in them. Growing may move the
// chunks, so this has to happen before any formatting thread exists.
void CsvWriter::allocate(size_t chunks) {
    const size_t from = ring_.size();
    ring_.resize(std::max(from, chunks));
    for (size_t i = from; i < ring_.size(); ++i) {
        Chunk& c = ring_[i];
        c.values.resize(kRows * stride_);
        c.truth.resize(kRows);
        // Room for the longest text of every number: format() writes without checking for the end
        // and relies on it.
        c.text.resize(kRows * row_max_);
    }
}

CsvWriter::~CsvWriter() { stop_workers(); } // a worker may be formatting a chunk: it finishes, nothing more is taken up

// The text of a chunk, row by row, as std::to_chars writes each number; a number equal in its bits to the
// one above it in its column reuses that one's text (copied as a block of the longest text's size: the room
// every number has).
void CsvWriter::format(Chunk& c) const {
    char* p = c.text.data();
    struct Last {
        double v;
        const char* text = nullptr;
        unsigned size = 0;
    };
    // Starts afresh with each chunk, since the text pointers lead into this chunk's own buffer and
    // chunks may be formatted by different threads at once.
    std::vector<Last> last(stride_);
    const double* v = c.values.data();
    for (size_t row = 0; row < c.rows; ++row, v += stride_) {
        // A row without true parameters did not fill its last ntrue_ places, which may still hold
        // an older row's numbers, so they are not read.
        const size_t columns = c.truth[row] ? stride_ : stride_ - ntrue_;
        for (size_t i = 0; i < columns; ++i) {
            if (i) *p++ = ',';
            Last& l = last[i];
            // Bits are compared, not values: 0 and -0 print differently although they are equal,
            // and a NaN matches a NaN of the same bits.
            if (l.text && std::memcmp(&l.v, &v[i], sizeof(double)) == 0) {
                // The ranges can overlap: a row of five one-digit numbers is only 10 characters
                // long, less than the block copied. What is copied beyond the number's own size is
                // overwritten by what follows it.
                std::memmove(p, l.text, kShortestMax);
                l.text = p;
                p += l.size;
            } else {
                char* const q = write_shortest(p, v[i]);
                l.v = v[i];
                l.text = p;
                l.size = static_cast<unsigned>(q - p);
                p = q;
            }
        }
        for (size_t i = columns; i < stride_; ++i) *p++ = ','; // true theta unknown: empty columns
        *p++ = '\n';
    }
    c.text_size = static_cast<size_t>(p - c.text.data());
}

// A formatting thread formats the chunks it takes up, and whichever finds the oldest chunk formatted while
// no other is writing writes it, and the ones after it that are ready: the chunks reach the file in their
// order, and the loop's thread never waits on the disk while the ring has room.
void CsvWriter::work() {
    // The mutex guards the queue, the chunks' flags, the ring's oldest index and the pending
    // count. It is released during the two slow parts, formatting and writing.
    std::unique_lock lock(mutex_);
    for (;;) {
        work_ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        // An empty queue after the wait means stopping_ is set.
        if (queue_.empty()) return;
        const size_t index = queue_.front();
        queue_.pop_front();
        lock.unlock();
        // Done without the lock: a queued chunk was taken up by this thread alone, and the loop's
        // thread does not touch it until written() has cleared its flag.
        format(ring_[index]);
        lock.lock();
        ring_[index].formatted = true;
        // If chunk 1 is ready before chunk 0, its thread finds the oldest unformatted and moves
        // on; the thread that finishes chunk 0 then writes both. writing_ keeps a second thread
        // out while the lock is released for the write.
        while (!writing_ && !stopping_ && ring_[oldest_].queued && ring_[oldest_].formatted) {
            writing_ = true;
            Chunk& c = ring_[oldest_];
            lock.unlock();
            if (c.text_size) std::fwrite(c.text.data(), 1, c.text_size, f_);
            lock.lock();
            written(c);
            writing_ = false;
            // Wakes the loop's thread, which may be waiting for a free slot in add() or for the
            // last chunk in wait_written().
            chunk_done_.notify_all();
        }
    }
}

// The oldest chunk is in the file: its slot takes rows again.
void CsvWriter::written(Chunk& c) {
    // Where formatting threads run, the caller must hold the mutex.
    c.rows = 0;
    c.queued = c.formatted = false;
    --pending_;
    oldest_ = (oldest_ + 1) % ring_.size();
}

// Hands a filled chunk over for formatting. Without threads it is formatted on the spot and stays
// pending until write_oldest(); with them it is queued, and the caller must not touch it until it
// has been written.
void CsvWriter::submit(size_t index) {
    Chunk& c = ring_[index];
    if (workers_.empty()) {
        c.queued = true;
        ++pending_;
        format(c);
        c.formatted = true;
        return;
    }
    {
        std::lock_guard lock(mutex_);
        c.queued = true;
        ++pending_;
        queue_.push_back(index);
    }
    work_ready_.notify_one();
}

// Without formatting threads: writes the oldest chunk, formatted when it was submitted.
void CsvWriter::write_oldest() {
    Chunk& c = ring_[oldest_];
    if (c.text_size) std::fwrite(c.text.data(), 1, c.text_size, f_);
    written(c);
}

// Until the formatting threads have written every chunk submitted.
void CsvWriter::wait_written() {
    std::unique_lock lock(mutex_);
    chunk_done_.wait(lock, [this] { return pending_ == 0; });
}

void CsvWriter::add(const StepRecord& r) {
    // An empty ring marks the first row, which fixes the layout for all the rows after it.
    if (ring_.empty()) start(r);
    Chunk& c = ring_[filling_];
    double* v = c.values.data() + c.rows * stride_;
    *v++ = r.t;
    *v++ = r.w;
    *v++ = r.y;
    *v++ = r.u;
    for (size_t i = 0; i < ntheta_; ++i) *v++ = r.theta[i];
    for (size_t i = 0; i < ncoef_; ++i) *v++ = r.coef[i];
    *v++ = r.trace_p;
    // Kept for each row, since the true parameters may be known at some steps and not at others.
    c.truth[c.rows] = r.true_theta != nullptr;
    if (r.true_theta)
        for (size_t i = 0; i < ntrue_; ++i) *v++ = (*r.true_theta)[i];
    if (++c.rows < kRows) return;
    // A flag of its own, because on a single core the list of threads stays empty and could not
    // tell that this was already done. It comes before submit(), as the ring may move its chunks
    // while growing.
    if (!ring_grown_) {
        ring_grown_ = true;
        start_workers();
    }
    submit(filling_);
    filling_ = (filling_ + 1) % ring_.size();
    // The slot to fill next is the oldest one, unless it has been written.
    if (workers_.empty()) {
        // With a ring of one chunk the next slot is the one just submitted, so it is written at
        // once and filled again.
        if (ring_[filling_].queued) write_oldest();
    } else {
        std::unique_lock lock(mutex_);
        // Holds the loop back when formatting or the disk falls a whole ring behind, which bounds
        // the memory in use.
        chunk_done_.wait(lock, [this] { return !ring_[filling_].queued; });
    }
}

// Chunks still in the queue are dropped, so flush() waits for them before it calls this. A second
// call, from the destructor after flush(), finds no thread to join.
void CsvWriter::stop_workers() {
    {
        std::lock_guard lock(mutex_);
        // Set under the lock, so a thread that has just found nothing to do cannot miss the
        // wake-up between its test and its wait.
        stopping_ = true;
        queue_.clear();
    }
    work_ready_.notify_all();
    for (std::thread& t : workers_) t.join();
    workers_.clear();
}

// Submits the part-filled chunk, waits until all chunks are in the file, and only then stops the
// threads and flushes the stream. A run too short to fill a chunk started no threads and is
// formatted and written here.
void CsvWriter::flush() {
    if (!ring_.empty() && ring_[filling_].rows) {
        submit(filling_);
        filling_ = (filling_ + 1) % ring_.size();
    }
    if (workers_.empty())
        while (pending_) write_oldest();
    else
        wait_written();
    stop_workers();
    std::fflush(f_);
}

void result_row(const StepRecord& r, size_t ntrue, std::vector<double>& row) {
    row.clear();
    row.push_back(r.t);
    row.push_back(r.w);
    row.push_back(r.y);
    row.push_back(r.u);
    row.insert(row.end(), r.theta.begin(), r.theta.end());
    row.insert(row.end(), r.coef.begin(), r.coef.end());
    row.push_back(r.trace_p);
    // NaN stands in for an unknown true parameter, so every row has the same length.
    for (size_t i = 0; i < ntrue; ++i) row.push_back(r.true_theta ? (*r.true_theta)[i] : NAN);
}

std::vector<std::pair<std::string, double>> metric_scalars(const Metrics& m) {
    std::vector<std::pair<std::string, double>> out;
    for (const MetricRow& row : metric_table())
        if (row.shown_in(kInMat)) out.emplace_back(row.name, metric_value(row, m));
    return out;
}

// Says why a response has no rise time. A response cut off by the end of the run is not blamed for
// failing to follow: it falls through to the rise levels and then to the end of the run.
std::string rise_missing(const StepMetrics& st) {
    if (!st.followed && !st.ended_by_run) return "not reached: y did not follow the step";
    if (st.k10 < 0) return "not reached: y did not reach the lower rise level";
    return st.ended_by_run ? "not reached before the end of the run" : "not reached before the next set-point step";
}

std::string settling_missing(const StepMetrics& st) {
    if (!st.followed && !st.ended_by_run) return "not reached: y did not follow the step";
    return st.ended_by_run ? "not settled before the end of the run" : "not settled before the next set-point step";
}

namespace {

// JSON has no infinity or NaN, so such figures become null.
nlohmann::json finite_or_null(double v) { return std::isfinite(v) ? nlohmann::json(v) : nlohmann::json(nullptr); }

nlohmann::json roots_json(const std::vector<std::complex<double>>& roots) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& r : roots) out.push_back({finite_or_null(r.real()), finite_or_null(r.imag())});
    return out;
}

nlohmann::json verdict_json(const Verdict& v) {
    using nlohmann::json;
    // A negative step index means that it did not happen.
    auto step = [](long long k) { return k >= 0 ? json(k) : json(nullptr); };
    json j;
    j["ok"] = v.ok();
    j["failed"] = v.failed();
    j["findings"] = v.findings();
    j["text"] = v.text();
    j["explanations"] = v.explanations();
    j["steps_run"] = v.steps_run;
    j["bounds"] = {{"y_max", finite_or_null(v.y_max)}, {"u_max", finite_or_null(v.u_max)}};
    if (v.diverged)
        j["diverged"] = {{"step", v.diverged_step},
                         {"time", v.diverged_time},
                         {"signal", v.diverged_signal},
                         {"value", std::isfinite(v.diverged_value) ? json(v.diverged_value)
                                                                   : json(std::isnan(v.diverged_value) ? "nan"
                                                                          : v.diverged_value > 0 ? "inf"
                                                                                                 : "-inf")}};
    else
        j["diverged"] = nullptr;
    const Instability& in = v.instability;
    if (v.unstable()) {
        json envelope = json::array();
        for (double e : in.envelope) envelope.push_back(finite_or_null(e));
        j["unstable"] = {{"step", in.from_step},
                         {"time", in.from_time},
                         {"evidence", in.evidence},
                         {"poles_outside", in.poles_outside},
                         {"envelope_growing", in.growing},
                         {"oscillation", in.oscillating},
                         {"final_max_modulus", finite_or_null(in.final_max_modulus)},
                         {"poles_of", in.poles_of_process ? "process" : "estimate"},
                         {"window_steps", in.window_steps},
                         {"envelope", envelope},
                         {"scale", in.scale}};
    } else {
        j["unstable"] = nullptr;
    }
    j["never_acted"] = v.never_acted ? json{{"reason", v.never_acted_reason}} : json(nullptr);
    j["estimator"] = {{"covariance_resets", v.covariance_resets},
                      {"first_covariance_reset", step(v.first_covariance_reset)},
                      {"estimate_failures", v.estimate_failures},
                      {"first_estimate_failure", step(v.first_estimate_failure)},
                      {"updates", v.updates},
                      {"uninformative_updates", v.uninformative},
                      {"uninformative_share", v.uninformative_share()},
                      {"information_min", v.information_min},
                      {"skipped_dead_zone", v.skipped_dead_zone},
                      {"skipped_uninformative", v.skipped_uninformative}};
    j["held"] = {{"count", v.held}, {"first", step(v.first_held)}};
    j["limited"] = {{"count", v.limited},
                    {"first", step(v.first_limited)},
                    {"share", v.limited_share()},
                    {"reported_above", v.limited_share_max}};
    return j;
}

// A margin that may be infinite (no crossover): a number, or "inf".
nlohmann::json margin_json(double v) {
    // Positive infinity is a meaningful margin, so it is written as text; NaN and negative
    // infinity become null.
    if (std::isinf(v) && v > 0) return "inf";
    return finite_or_null(v);
}

nlohmann::json margins_json(const Margins& m) {
    if (!m.available) return nullptr;
    return {{"gain_margin", margin_json(m.gain_margin)},
            {"gain_margin_db", margin_json(m.gain_margin_db())},
            {"phase_crossover", finite_or_null(m.phase_crossover)},
            {"phase_margin_deg", margin_json(m.phase_margin)},
            {"gain_crossover", finite_or_null(m.gain_crossover)},
            {"ms", finite_or_null(m.ms)},
            {"ms_frequency", finite_or_null(m.ms_frequency)},
            {"mt", finite_or_null(m.mt)},
            {"mt_frequency", finite_or_null(m.mt_frequency)}};
}

nlohmann::json design_json(const DesignSummary& d) {
    using nlohmann::json;
    json j;
    j["available"] = d.available;
    j["designed"] = d.available ? json{{"polynomial", d.designed_poly},
                                       {"roots", roots_json(d.designed_roots)},
                                       {"max_modulus", finite_or_null(d.designed_max_modulus)}}
                                : json(nullptr);
    j["actual"] = d.actual_known ? json{{"polynomial", d.actual_poly},
                                        {"roots", roots_json(d.actual_roots)},
                                        {"max_modulus", finite_or_null(d.actual_max_modulus)}}
                                 : json(nullptr);
    j["actual_in_model_class"] = d.actual_in_class;
    if (!d.actual_unknown_reason.empty()) j["actual_unknown"] = d.actual_unknown_reason;
    j["designed_unstable"] = d.designed_unstable;
    j["margins"] = {{"designed", margins_json(d.designed_margins)}, {"actual", margins_json(d.actual_margins)}};
    // The nearest pair is tested separately, as a design can be available without one. roots_json
    // takes a list, so a single root is wrapped in one and its pair of real and imaginary part
    // taken out again.
    j["degeneracy"] = d.available ? json{{"cancellation", finite_or_null(d.cancellation)},
                                         {"resultant_measure", finite_or_null(d.resultant_measure)},
                                         {"nearest_pole", d.nearest ? roots_json({d.nearest->pole})[0] : json(nullptr)},
                                         {"nearest_zero", d.nearest ? roots_json({d.nearest->zero})[0] : json(nullptr)},
                                         {"pole_zero_distance", d.nearest ? json(d.nearest->distance) : json(nullptr)}}
                                  : json(nullptr);
    j["warnings"] = d.warnings;
    j["nonfinite_coefficient_steps"] = d.nonfinite_coefficient_steps;
    j["first_nonfinite_coefficient_step"] =
        d.first_nonfinite_coefficient_step >= 0 ? json(d.first_nonfinite_coefficient_step) : json(nullptr);
    return j;
}

} // namespace

std::string summary_json(const Scenario& s, const Wiring& w, const Metrics& m, const std::vector<std::string>& files) {
    using nlohmann::json;
    auto num = [](double v) -> json { return std::isfinite(v) ? json(v) : json(nullptr); };
    json j;
    j["scenario"] = scenario_to_json(s);
    j["selftune_version"] = SELFTUNE_VERSION_STRING;
    json blocks;
    blocks["synthesis"] = w.synthesis;
    blocks["law"] = w.law;
    blocks["law_chosen_for_layout"] = w.law_chosen;
    blocks["synthesis_inputs"] = w.synthesis_inputs;
    blocks["synthesis_outputs"] = w.synthesis_outputs;
    blocks["law_inputs"] = w.law_inputs;
    std::vector<double> sp, lp;
    // A parameter without a value still takes its place as NaN, which the JSON library writes as
    // null, so positions stay aligned. Of a parameter with several values the first is shown.
    for (const ParamValue& p : w.synthesis_params) sp.push_back(p.empty() ? NAN : p[0]);
    for (const ParamValue& p : w.law_params) lp.push_back(p.empty() ? NAN : p[0]);
    blocks["synthesis_parameters"] = sp;
    blocks["law_parameters"] = lp;
    blocks["derived"] = w.derived;
    // Only a run whose synthesis block took defaults or set tuning aside has these.
    if (!w.defaulted.empty()) {
        json d = json::object();
        for (const auto& [k, v] : w.defaulted) d[k] = v;
        blocks["defaulted"] = d;
    }
    if (!w.set_aside.empty()) blocks["set_aside"] = w.set_aside;
    blocks["model_order"] = w.order;
    j["blocks"] = blocks;
    json mj;
    for (const MetricRow& row : metric_table())
        if (row.shown_in(kInSummary)) mj[row.name] = metric_json(row, metric_value(row, m));
    auto step_json = [&](const StepMetrics& st) {
        json sj = {{"at", st.at},
                   {"from", st.from},
                   {"to", st.to},
                   {"overshoot_percent", num(st.overshoot)},
                   {"rise_time", num(st.rise_time)},
                   {"settling_time", num(st.settling_time)},
                   {"undershoot_percent", num(st.undershoot)},
                   {"peak_time", num(st.peak_time)}};
        // Why a figure is null.
        json why = json::object();
        if (!std::isfinite(st.rise_time)) why["rise_time"] = rise_missing(st);
        if (!std::isfinite(st.settling_time)) why["settling_time"] = settling_missing(st);
        if (!why.empty()) sj["unmeasured"] = why;
        return sj;
    };
    json steps = json::array();
    for (const StepMetrics& st : m.steps) steps.push_back(step_json(st));
    mj["steps"] = steps;
    mj["step_levels"] = {{"rise_low", s.metrics.rise_low},
                         {"rise_high", s.metrics.rise_high},
                         {"settling_band", s.metrics.settling_band}};
    // Decides by the number of steps seen; without one, both keys are still there as null.
    if (m.steps_total > 0) {
        json over;
        const std::pair<const char*, const StepSummary*> figures[] = {{"overshoot_percent", &m.overshoot},
                                                                      {"undershoot_percent", &m.undershoot},
                                                                      {"peak_time", &m.peak_time},
                                                                      {"rise_time", &m.rise_time},
                                                                      {"settling_time", &m.settling_time}};
        for (const auto& [name, f] : figures)
            over[name] = {{"first", num(f->first)}, {"last", num(f->last)}, {"median", num(f->median)},
                          {"measured_steps", f->measured}};
        mj["step_summary"] = over;
        mj["last_step"] = step_json(m.last_step);
    } else {
        mj["step_summary"] = nullptr;
        mj["last_step"] = nullptr;
    }
    if (m.tracking.applies)
        mj["tracking_error"] = {{"window", s.setpoint.kind == SetpointKind::Sine ? "last period" : "last samples"},
                                {"window_samples", m.tracking.window},
                                {"samples", m.tracking.samples},
                                {"rms", num(m.tracking.rms)},
                                {"max_abs", num(m.tracking.max_abs)}};
    else
        mj["tracking_error"] = nullptr;
    json est;
    est["final"] = m.final_theta;
    est["in_model_class"] = m.in_class;
    if (m.in_class) {
        est["true"] = m.final_true;
        est["error_norm"] = num(m.final_error);
        est["relative_error"] = num(m.final_relative_error);
        est["time_below_5_percent"] = num(m.estimate_time_to_5_percent);
        const EstimateError& f = m.estimate_figures;
        est["worst_parameter_error"] = num(f.worst_parameter);
        // The index is used only when the figures are available, since it has no meaning
        // otherwise.
        est["worst_parameter"] = f.available ? json(model_names(w.order)[f.worst_index]) : json(nullptr);
        est["static_gain_error"] = num(f.static_gain);
        est["frequency_response_error"] = num(f.frequency_response);
        est["frequency_band"] = num(f.band);
        est["headline_error"] = num(f.headline());
    } else {
        est["true"] = nullptr;
        est["error_norm"] = nullptr;
        est["relative_error"] = nullptr;
        est["time_below_5_percent"] = nullptr;
        // The same keys as in the branch above, so a reader finds each of them whether or not the
        // true parameters are known.
        for (const char* k : {"worst_parameter_error", "worst_parameter", "static_gain_error", "frequency_response_error",
                              "frequency_band", "headline_error"})
            est[k] = nullptr;
    }
    est["offset"] = m.has_offset ? num(m.final_offset) : json(nullptr);
    est["names"] = model_names(w.order);
    mj["estimate"] = est;
    j["metrics"] = mj;
    j["verdict"] = verdict_json(m.verdict);
    j["design_health"] = design_json(m.verdict.design);
    j["files"] = files;
    // Indented by two spaces. The library's default object sorts its keys, so the order of the
    // assignments above does not show in the file.
    return j.dump(2) + "\n";
}

} // namespace selftune::sim
