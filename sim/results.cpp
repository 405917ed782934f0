// Results: streamed CSV, metrics of the set-point responses and of the estimate, the thinned plot copy, summary.json.
#include "results.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <filesystem>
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

CsvWriter::CsvWriter(const std::string& path, const std::vector<std::string>& header)
    : path_(path), tmp_(path + ".part"), buf_(new char[kBufferSize]) {
    f_ = std::fopen(tmp_.c_str(), "wb");
    if (!f_) throw std::runtime_error(tmp_ + ": cannot create the result file");
    std::setvbuf(f_, buf_.get(), _IOFBF, kBufferSize);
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
