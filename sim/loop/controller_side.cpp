// One sample of the controller, in the order a sampled controller runs: estimate, design, control, excite
// or hold, limit, remember.
#include "loop/controller_side.hpp"

#include <cmath>

#include "loop/process.hpp"

namespace selftune::sim {

namespace {

// Returns the block ready to run. The spans of its input and output are asked for only afterwards,
// once negotiate, start and initialize have gone through in this order.
Block open(const std::string& name, const std::vector<ParamValue>& params, const SearchPath& path) {
    Block b(name, params, path);
    b.negotiate();
    b.start();
    b.initialize();
    return b;
}

// The result has 2 * order elements, 6 for order 3. theta0_true takes precedence over a listed
// theta0, and an empty list gives zeros; a list of another length throws.
std::vector<double> initial_theta(const Scenario& s, int order) {
    const size_t n = 2 * static_cast<size_t>(order);
    if (s.estimator.theta0_true) {
        Process p(s.process, s.T0);
        auto t = interleaved(p.model(), order);
        if (!t)
            throw ScenarioError("estimator.theta0: \"true\" needs a process inside the model class of order " +
                                std::to_string(order));
        return *t;
    }
    if (!s.estimator.theta0.empty() && s.estimator.theta0.size() != n)
        throw ScenarioError("estimator.theta0: needs " + std::to_string(n) + " values, the interleaved a1 b1 a2 b2" +
                            (order == 3 ? " a3 b3" : ""));
    return s.estimator.theta0.empty() ? std::vector<double>(n, 0.0) : s.estimator.theta0;
}

} // namespace

PluginBlocks::PluginBlocks(const Wiring& w, const SearchPath& path)
    : syn_(open(w.synthesis, w.synthesis_params, path)), law_(open(w.law, w.law_params, path)) {}

// The new bit is the exclusive or of bits 9 and 6, and it also gives the sign returned. From state
// 64 only bit 6 is set, so the bit is 1, the state becomes 129 and the result is +1.
double Prbs::next() {
    // x^10 + x^7 + 1: period 1023.
    const unsigned bit = ((state_ >> 9) ^ (state_ >> 6)) & 1u;
    // The mask keeps ten bits. State 0 would repeat for ever, but the constructor starts in
    // 1..1023 and the feedback never leads there: 0x200 loses its only bit in the shift and gets a
    // 1 back, giving state 1.
    state_ = ((state_ << 1) | bit) & 0x3FFu;
    return bit ? 1.0 : -1.0;
}

ControllerSide::ControllerSide(const Scenario& s, const Wiring& w, ControllerBlocks& blocks)
    : s_(s),
      w_(w),
      blocks_(blocks),
      plugins_(dynamic_cast<PluginBlocks*>(&blocks)),
      est_(w.order, s.estimator, initial_theta(s, w.order)),
      prbs_(s.seed ^ 0x9E3779B97F4A7C15ull),
      order_(w.order) {
    syn_in_ = blocks_.synthesis_input();
    law_in_ = blocks_.law_input();
    for (size_t i = 0; i < w_.synthesis_wires.size(); ++i) {
        const Wire& wire = w_.synthesis_wires[i];
        if (wire.kind == Wire::Estimate)
            estimate_wires_.push_back({static_cast<unsigned>(i), static_cast<unsigned>(wire.index)});
        else
            syn_in_[i] = wire.value;
    }
    for (size_t i = 0; i < w_.law_wires.size(); ++i) {
        const Wire& wire = w_.law_wires[i];
        const auto to = static_cast<unsigned>(i);
        switch (wire.kind) {
        case Wire::W: signal_wires_.push_back({to, kW}); break;
        case Wire::Y: signal_wires_.push_back({to, kY}); break;
        case Wire::E: signal_wires_.push_back({to, kE}); break;
        case Wire::UPrev: signal_wires_.push_back({to, kUPrev}); break;
        case Wire::Coefficient: coef_wires_.push_back({to, static_cast<unsigned>(wire.index)}); break;
        default: law_in_[i] = wire.value; break;
        }
    }
    // A count of 0 sends step() to the wire list, so the mirrored case below has to clear the list
    // as well as the count, or the copy would still run.
    estimate_run_ = as_run(estimate_wires_);
    // The usual wiring, the whole estimate in order: the estimator writes it into the synthesis input.
    if (estimate_run_.count == static_cast<unsigned>(est_.size()) && estimate_run_.from == 0) {
        est_.mirror_to(syn_in_.data() + estimate_run_.to);
        estimate_run_.count = 0;
        estimate_wires_.clear();
    }
    coef_run_ = as_run(coef_wires_);
    rec_.theta = std::span<const double>(est_.theta(), static_cast<size_t>(est_.size()));
}

// Targets and sources must both rise by one from wire to wire: (4,0), (5,1), (6,2) give to 4, from
// 0, count 3, while (4,0), (5,2) give an empty run and stay with the list.
ControllerSide::Run ControllerSide::as_run(const std::vector<Copy>& wires) {
    for (size_t i = 0; i < wires.size(); ++i)
        if (wires[i].to != wires[0].to + i || wires[i].from != wires[0].from + i) return {};
    if (wires.empty()) return {};
    return {wires[0].to, wires[0].from, static_cast<unsigned>(wires.size())};
}

// The estimate takes y(k) while the regressor still holds samples up to k-1; finish() shifts y and
// u in only at the end.
double ControllerSide::step(double y, double w) {
    const long long k = k_;
    est_.update(y);

    const double* theta = est_.theta();
    double* sin = syn_in_.data();
    if (estimate_run_.count) {
        double* to = sin + estimate_run_.to;
        const double* from = theta + estimate_run_.from;
        for (unsigned i = 0; i < estimate_run_.count; ++i) to[i] = from[i];
    } else {
        for (const Copy& c : estimate_wires_) sin[c.to] = theta[c.from];
    }
    std::span<const double> coef = plugins_ ? plugins_->design() : blocks_.design();
    // The law runs during the excitation too, so its stored values follow the signals before it
    // takes over; its output is then replaced.
    double u = law(y, w, coef);

    const bool controlled = k >= s_.excitation.steps;
    if (!controlled) {
        // A new value is drawn at multiples of hold, which must not be 0: with hold 5 at k = 0, 5,
        // 10, and the samples between repeat it.
        if (k % s_.excitation.hold == 0) prbs_value_ = prbs_.next();
        u = s_.excitation.offset + s_.excitation.amplitude * prbs_value_;
    } else if (!std::isfinite(u) && s_.actuator.hold_nonfinite) {
        // A NaN would fail both limit comparisons in finish() and pass through. The held value has
        // been through the limits already, or is the initial 0.
        u = u_prev_;
        if (held_++ == 0) first_held_ = k;
    }
    return finish(y, w, u, coef, controlled);
}

// No excitation applies here, even within the first excitation.steps samples, yet k still
// advances.
double ControllerSide::step_frozen(double y, double w, std::span<const double> coef) {
    double u = law(y, w, coef);
    if (!std::isfinite(u) && s_.actuator.hold_nonfinite) {
        u = u_prev_;
        if (held_++ == 0) first_held_ = k_;
    }
    return finish(y, w, u, coef, true);
}

// Belongs after a step and before the next: it corrects the sample just finished in the regressor,
// the law's u(k-1) and the record. The limit and hold counters stay as they were.
void ControllerSide::applied(double u) {
    est_.replace_input(u);
    u_prev_ = u;
    rec_.u = u;
}

double ControllerSide::law(double y, double w, std::span<const double> coef) {
    const double e = w - y;
    double* lin = law_in_.data();
    signals_[kW] = w;
    signals_[kY] = y;
    signals_[kE] = e;
    signals_[kUPrev] = u_prev_;
    for (const Copy& c : signal_wires_) lin[c.to] = signals_[c.from];
    if (coef_run_.count) {
        double* to = lin + coef_run_.to;
        const double* from = coef.data() + coef_run_.from;
        for (unsigned i = 0; i < coef_run_.count; ++i) to[i] = from[i];
    } else {
        for (const Copy& c : coef_wires_) lin[c.to] = coef[c.from];
    }
    double u;
    if (plugins_) {
        // The output is taken before the update, which shifts the law's stored values on to the
        // next sample.
        u = plugins_->law_output();
        plugins_->law_update();
    } else {
        u = blocks_.law_output();
        blocks_.law_update();
    }
    return u;
}

// Common end of both kinds of step, so excitation and held values are limited as well: with umax
// 10, a u of 12 becomes 10 and counts as limited.
double ControllerSide::finish(double y, double w, double u, std::span<const double> coef, bool controlled) {
    const long long k = k_;
    // The limited value is what the process gets and what the law sees as u(k-1) next step.
    if (u > s_.actuator.umax) {
        u = s_.actuator.umax;
        if (limited_++ == 0) first_limited_ = k;
    } else if (u < s_.actuator.umin) {
        u = s_.actuator.umin;
        if (limited_++ == 0) first_limited_ = k;
    }

    rec_.k = k;
    rec_.t = static_cast<double>(k) * s_.T0;
    rec_.w = w;
    rec_.y = y;
    rec_.u = u;
    rec_.coef = coef; // the synthesis output stays put until the next step's design
    rec_.trace_p = est_.trace();
    rec_.controlled = controlled;

    est_.shift(y, u);
    u_prev_ = u;
    ++k_;
    return u;
}

} // namespace selftune::sim
