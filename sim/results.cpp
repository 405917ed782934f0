// Results: streamed CSV, metrics of the set-point responses and of the estimate, the thinned plot copy, summary.json.
#include "results.hpp"

#include <algorithm>
#include <charconv>
#include <csignal>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "selftune/version.hpp"

namespace selftune::sim {

void Metrics::close_step() {
    if (!open_) return;
    StepMetrics& s = cur_;
    if (s.k10 >= 0 && s.k90 >= 0) s.rise_time = static_cast<double>(s.k90 - s.k10) * T0_;
    // Settled from the first step after the last sample outside the band; a response that never left
    // the band settled at once.
    if (!s.outside_at_end)
        s.settling_time = static_cast<double>(std::max(s.last_outside + 1, s.k0) - s.k0) * T0_;
    if (steps.size() < kMaxSteps) steps.push_back(s);
    open_ = false;
}

void Metrics::add(const StepRecord& r) {
    if (r.controlled) {
        const double e = r.w - r.y;
        iae += std::fabs(e) * T0_;
        ise += e * e * T0_;
        effort += r.u * r.u * T0_;
        if (controlled_steps > 0) variation += std::fabs(r.u - u_prev_);
        max_abs_u = std::max(max_abs_u, std::fabs(r.u));
        ++controlled_steps;
        // A set-point step opens a new response; its metrics close at the next step or at the end.
        if (detect_steps_ && have_prev_ && std::fabs(r.w - w_prev_) > 1e-12 * std::max(1.0, std::fabs(r.w))) {
            close_step();
            cur_ = StepMetrics{};
            cur_.at = r.t;
            cur_.from = w_prev_;
            cur_.to = r.w;
            cur_.k0 = r.k;
            open_ = true;
            ++steps_total;
        }
        if (open_) {
            StepMetrics& s = cur_;
            const double d = s.to - s.from;
            const double rel = (r.y - s.from) / d;
            if (s.k10 < 0 && rel >= 0.1) s.k10 = r.k;
            if (s.k90 < 0 && rel >= 0.9) s.k90 = r.k;
            s.overshoot = std::max(s.overshoot, (rel - 1.0) * 100.0);
            const bool outside = std::fabs(r.y - s.to) > 0.02 * std::fabs(d);
            if (outside) s.last_outside = r.k;
            s.outside_at_end = outside;
        }
        u_prev_ = r.u;
    }
    w_prev_ = r.w;
    have_prev_ = true;
}

void Metrics::finish(const Loop& loop) {
    close_step();
    const Estimator& e = loop.estimator();
    final_theta.assign(e.theta(), e.theta() + e.size());
    if (const std::vector<double>* t = loop.true_theta()) {
        in_class = true;
        final_true = *t;
        double s = 0.0;
        for (size_t i = 0; i < final_theta.size(); ++i) s += (final_theta[i] - final_true[i]) * (final_theta[i] - final_true[i]);
        final_error = std::sqrt(s);
    }
}

void PlotBuffer::add(const StepRecord& r) {
    if (r.k % stride_ != 0) return;
    if (rows() >= cap_) {
        // Keep every other row and sample half as often from now on.
        std::vector<double> kept;
        kept.reserve(data_.size() / 2 + width_);
        for (size_t i = 0; i < rows(); i += 2) kept.insert(kept.end(), data_.begin() + i * width_, data_.begin() + (i + 1) * width_);
        data_.swap(kept);
        stride_ *= 2;
        if (r.k % stride_ != 0) return;
    }
    data_.push_back(r.t);
    data_.push_back(r.w);
    data_.push_back(r.y);
    data_.push_back(r.u);
    data_.insert(data_.end(), r.theta.begin(), r.theta.end());
    data_.insert(data_.end(), r.coef.begin(), r.coef.end());
    for (size_t i = 0; i < r.theta.size(); ++i) data_.push_back(r.true_theta ? (*r.true_theta)[i] : NAN);
}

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
    // A number takes at most 24 characters in its shortest round-trip form ("-2.2250738585072014e-308"),
    // 25 with its separator.
    row_max_ = 25 * header.size() + 1;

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
    stride_ = 4 + ntheta_ + ncoef_ + 1 + ntrue_;
    if (stride_ != columns_) throw std::logic_error("result.csv: a row does not match the header");
    // One chunk to begin with: a run shorter than a chunk starts no thread and fills no more memory.
    allocate(1);
}

// The ring of chunks and the formatting threads, once a run fills its first chunk.
void CsvWriter::start_workers() {
    const unsigned cores = std::thread::hardware_concurrency();
    const size_t threads = cores > 1 ? std::min<size_t>(4, cores - 1) : 0;
    allocate(threads ? 2 * threads + 1 : 1);
    // SIGINT and SIGTERM go to the thread that writes, so that a write blocked in the kernel returns.
    sigset_t stop, saved;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, &saved);
    for (size_t i = 0; i < threads; ++i) workers_.emplace_back([this] { work(); });
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
}

void CsvWriter::allocate(size_t chunks) {
    const size_t from = ring_.size();
    ring_.resize(std::max(from, chunks));
    for (size_t i = from; i < ring_.size(); ++i) {
        Chunk& c = ring_[i];
        c.values.resize(kRows * stride_);
        c.truth.resize(kRows);
        c.text.resize(kRows * row_max_);
    }
}

CsvWriter::~CsvWriter() { stop_workers(); } // a worker may be formatting a chunk: it finishes, nothing more is taken up

// The text of a chunk, row by row, as std::to_chars writes each number; a number equal in its bits to the
// one above it in its column reuses that one's text.
void CsvWriter::format(Chunk& c) const {
    char* p = c.text.data();
    char* const end = p + c.text.size();
    struct Last {
        double v;
        char text[32];
        unsigned size = 0;
    };
    std::vector<Last> last(stride_);
    const double* v = c.values.data();
    for (size_t row = 0; row < c.rows; ++row, v += stride_) {
        const size_t columns = c.truth[row] ? stride_ : stride_ - ntrue_;
        for (size_t i = 0; i < columns; ++i) {
            if (i) *p++ = ',';
            Last& l = last[i];
            if (l.size && std::memcmp(&l.v, &v[i], sizeof(double)) == 0) {
                std::memcpy(p, l.text, l.size);
                p += l.size;
            } else {
                char* const q = std::to_chars(p, end, v[i]).ptr;
                l.v = v[i];
                l.size = static_cast<unsigned>(q - p);
                std::memcpy(l.text, p, l.size);
                p = q;
            }
        }
        for (size_t i = columns; i < stride_; ++i) *p++ = ','; // true theta unknown: empty columns
        *p++ = '\n';
    }
    c.text_size = static_cast<size_t>(p - c.text.data());
}

void CsvWriter::work() {
    for (;;) {
        size_t index;
        {
            std::unique_lock lock(mutex_);
            work_ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            if (queue_.empty()) return;
            index = queue_.front();
            queue_.pop_front();
        }
        format(ring_[index]);
        {
            std::lock_guard lock(mutex_);
            ring_[index].formatted = true;
        }
        chunk_done_.notify_all();
    }
}

void CsvWriter::submit(size_t index) {
    Chunk& c = ring_[index];
    c.queued = true;
    ++pending_;
    if (workers_.empty()) {
        format(c);
        c.formatted = true;
        return;
    }
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(index);
    }
    work_ready_.notify_one();
}

// Waits for the oldest submitted chunk to be formatted and writes it: the chunks reach the file in order.
void CsvWriter::write_oldest() {
    Chunk& c = ring_[oldest_];
    if (!workers_.empty()) {
        std::unique_lock lock(mutex_);
        chunk_done_.wait(lock, [&c] { return c.formatted; });
    }
    if (c.text_size) std::fwrite(c.text.data(), 1, c.text_size, f_);
    c.rows = 0;
    c.queued = c.formatted = false;
    --pending_;
    oldest_ = (oldest_ + 1) % ring_.size();
}

void CsvWriter::add(const StepRecord& r) {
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
    c.truth[c.rows] = r.true_theta != nullptr;
    if (r.true_theta)
        for (size_t i = 0; i < ntrue_; ++i) *v++ = (*r.true_theta)[i];
    if (++c.rows < kRows) return;
    if (!ring_grown_) {
        ring_grown_ = true;
        start_workers();
    }
    submit(filling_);
    filling_ = (filling_ + 1) % ring_.size();
    if (ring_[filling_].queued) write_oldest(); // the slot to fill next is the oldest one
}

void CsvWriter::stop_workers() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        queue_.clear();
    }
    work_ready_.notify_all();
    for (std::thread& t : workers_) t.join();
    workers_.clear();
}

void CsvWriter::flush() {
    if (!ring_.empty() && ring_[filling_].rows) {
        submit(filling_);
        filling_ = (filling_ + 1) % ring_.size();
    }
    while (pending_) write_oldest();
    stop_workers();
    std::fflush(f_);
}

std::string summary_json(const Scenario& s, const Wiring& w, const Metrics& m, long long held, long long limited,
                         const std::vector<std::string>& files) {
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
    for (const ParamValue& p : w.synthesis_params) sp.push_back(p.empty() ? NAN : p[0]);
    for (const ParamValue& p : w.law_params) lp.push_back(p.empty() ? NAN : p[0]);
    blocks["synthesis_parameters"] = sp;
    blocks["law_parameters"] = lp;
    blocks["derived"] = w.derived;
    blocks["model_order"] = w.order;
    j["blocks"] = blocks;
    json mj;
    mj["controlled_steps"] = m.controlled_steps;
    mj["IAE"] = num(m.iae);
    mj["ISE"] = num(m.ise);
    mj["control_effort"] = num(m.effort);
    mj["control_variation"] = num(m.variation);
    mj["max_abs_u"] = num(m.max_abs_u);
    mj["nonfinite_u_held"] = held;
    mj["limited_steps"] = limited;
    mj["setpoint_steps"] = m.steps_total;
    json steps = json::array();
    for (const StepMetrics& st : m.steps)
        steps.push_back({{"at", st.at},
                         {"from", st.from},
                         {"to", st.to},
                         {"overshoot_percent", num(st.overshoot)},
                         {"rise_time", num(st.rise_time)},
                         {"settling_time", num(st.settling_time)}});
    mj["steps"] = steps;
    json est;
    est["final"] = m.final_theta;
    est["in_model_class"] = m.in_class;
    if (m.in_class) {
        est["true"] = m.final_true;
        est["error_norm"] = num(m.final_error);
    } else {
        est["true"] = nullptr;
        est["error_norm"] = nullptr;
    }
    est["names"] = model_names(w.order);
    mj["estimate"] = est;
    j["metrics"] = mj;
    j["files"] = files;
    return j.dump(2) + "\n";
}

} // namespace selftune::sim
