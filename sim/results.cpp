// Results: streamed CSV, metrics of the set-point responses and of the estimate, the thinned plot copy, summary.json.
#include "results.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <stdexcept>

#include <nlohmann/json.hpp>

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

PlotBuffer::PlotBuffer(size_t capacity, size_t width)
    : cap_(std::clamp<size_t>(capacity, 2, kMaxColumns)), width_(width), scratch_(width) {}

namespace {
// Widens [lo, hi] by a finite v.
inline void widen(double& lo, double& hi, double v) {
    if (!std::isfinite(v)) return;
    lo = std::min(lo, v);
    hi = std::max(hi, v);
}
} // namespace

void PlotBuffer::merge_pairs() {
    const size_t kept = (cols_ + 1) / 2;
    for (size_t c = 0; c < kept; ++c) {
        const size_t a = 2 * c, b = std::min(2 * c + 1, cols_ - 1);
        for (size_t ch = 0; ch < width_; ++ch) {
            double* dst = &cells_[(c * width_ + ch) * 4];
            const double* ca = &cells_[(a * width_ + ch) * 4];
            const double* cb = &cells_[(b * width_ + ch) * 4];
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
    between_.shrink_to_fit();
    per_col_ *= 2;
}

void PlotBuffer::add(const StepRecord& r) {
    if (steps_ == 0) nb_ = r.between.size();
    double* v = scratch_.data();
    const size_t nt = r.theta.size(), nc = r.coef.size();
    const double row_head[4] = {r.w, r.y, r.u, r.w - r.y};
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
        c = static_cast<size_t>(steps_ / per_col_);
    }
    ++steps_;
    double blo = INFINITY, bhi = -INFINITY;
    for (size_t j = 0; j < nb_ && j < r.between.size(); ++j) widen(blo, bhi, r.between[j]);
    if (c == cols_) {
        ++cols_;
        for (size_t ch = 0; ch < width_; ++ch) {
            double lo = INFINITY, hi = -INFINITY;
            widen(lo, hi, v[ch]);
            cells_.insert(cells_.end(), {v[ch], v[ch], lo, hi});
        }
        times_.insert(times_.end(), {r.t, r.t});
        if (nb_) {
            between_range_.insert(between_range_.end(), {blo, bhi});
            if (per_col_ == 1) {
                const size_t at = between_.size();
                between_.resize(at + nb_, NAN);
                std::copy_n(r.between.begin(), std::min(nb_, r.between.size()), between_.begin() + at);
            }
        }
        return;
    }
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

CsvWriter::CsvWriter(const std::string& path, const std::vector<std::string>& header)
    : path_(path), tmp_(path + ".part"), buf_(1 << 20) {
    f_ = std::fopen(tmp_.c_str(), "wb");
    if (!f_) throw std::runtime_error(tmp_ + ": cannot create the result file");
    std::setvbuf(f_, buf_.data(), _IOFBF, buf_.size());
    // The true parameters, where the process has them, are the last columns.
    ntrue_ = static_cast<size_t>(
        std::count_if(header.begin(), header.end(), [](const std::string& h) { return h.ends_with("_true"); }));
    for (size_t i = 0; i < header.size(); ++i) {
        if (i) std::fputc(',', f_);
        std::fputs(header[i].c_str(), f_);
    }
    std::fputc('\n', f_);
}

CsvWriter::~CsvWriter() { discard(); }

void CsvWriter::num(double v) {
    char b[32];
    auto res = std::to_chars(b, b + sizeof b, v);
    std::fwrite(b, 1, static_cast<size_t>(res.ptr - b), f_);
}

void CsvWriter::add(const StepRecord& r) {
    num(r.t);
    std::fputc(',', f_);
    num(r.w);
    std::fputc(',', f_);
    num(r.y);
    std::fputc(',', f_);
    num(r.u);
    for (double v : r.theta) {
        std::fputc(',', f_);
        num(v);
    }
    for (double v : r.coef) {
        std::fputc(',', f_);
        num(v);
    }
    std::fputc(',', f_);
    num(r.trace_p);
    for (size_t i = 0; i < ntrue_; ++i) {
        std::fputc(',', f_);
        if (r.true_theta) num((*r.true_theta)[i]);
    }
    std::fputc('\n', f_);
}

std::string CsvWriter::close() {
    if (!f_) return tmp_;
    const bool ok = std::fflush(f_) == 0 && !std::ferror(f_);
    const bool closed = std::fclose(f_) == 0;
    f_ = nullptr;
    if (!ok || !closed) {
        std::error_code ec;
        std::filesystem::remove(tmp_, ec);
        throw std::runtime_error(path_ + ": writing the results failed");
    }
    return tmp_;
}

void CsvWriter::discard() {
    if (!f_) return;
    std::fclose(f_);
    f_ = nullptr;
    std::error_code ec;
    std::filesystem::remove(tmp_, ec);
}

std::string summary_json(const Scenario& s, const Wiring& w, const Metrics& m, long long held, long long limited,
                         const std::vector<std::string>& files) {
    using nlohmann::json;
    auto num = [](double v) -> json { return std::isfinite(v) ? json(v) : json(nullptr); };
    json j;
    j["scenario"] = scenario_to_json(s);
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
