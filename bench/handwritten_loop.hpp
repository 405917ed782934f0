// The self-tuning loop written out by hand, as the reference for the simulator's speed: the same process
// difference equation, the same least-squares update in the same evaluation order, the same set point,
// excitation and noise, and the synthesis block's design and the law as plain function calls. No plug-ins,
// no host, no wiring tables, no results. Its outputs equal the simulator's bit for bit.
// It does the checks every run makes, as a loop written by hand for long runs would: the estimator's guard
// on the covariance (a non-finite estimate undone, a P that is not finite and positive definite restarted
// from p0·I) and the divergence bounds on y and u (Guard = false leaves the covariance guard out, to show
// what it costs).
#pragma once

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "descriptor.hpp"
#include "loop/loop.hpp"
#include "loop/process.hpp"
#include "rls_update.hpp"
#include "scenario/scenario.hpp"
#include "results/verdict.hpp"

namespace selftune::bench {

// Order N model a1, b1, ..., aN, bN; a process of order N sampled without dead time; a square-wave set
// point; a design whose input is the estimate, T0 and then `tuning`, and whose output feeds the law after
// the law's leading signal inputs (e for law_coef; w, y for law_ahead) and before u(k-1).
template <int N, bool Guard = true>
class HandwrittenLoop {
public:
    static constexpr int kTheta = 2 * N;

    HandwrittenLoop(const sim::Scenario& s, const BlockDescriptor& syn, const BlockDescriptor& law,
                    const std::vector<double>& tuning, const std::vector<double>& law_params, bool law_takes_w_y)
        : noise_(s.seed), prbs_(s.seed ^ 0x9E3779B97F4A7C15ull), design_(syn.design), law_output_(law.law_output),
          law_update_(law.law_update), w_y_(law_takes_w_y) {
        if (s.process.kind != sim::ProcessKind::Continuous || s.process.dead_time != 0.0 || !s.process.changes.empty() || s.setpoint.kind != sim::SetpointKind::Square ||
            s.estimator.directional || s.estimator.frozen || !s.estimator.theta0.empty() || s.estimator.theta0_true)
            throw std::runtime_error("the hand-written loop covers one scenario shape only");
        const sim::DiscreteModel m = sim::zoh_discretise(s.process.num, s.process.den, 0.0, s.T0);
        if (m.a.size() != N || m.b.size() != N) throw std::runtime_error("the hand-written loop needs a process of order N");
        for (int i = 0; i < N; ++i) {
            a_[i] = m.a[i];
            b_[i] = m.b[i] * s.process.gain;
        }
        T0_ = s.T0;
        noise_sd_ = s.process.noise;
        load_ = s.process.load;
        load_at_ = s.process.load_at;
        lambda_ = s.estimator.forgetting;
        trace_max_ = s.estimator.trace_max;
        p0_ = s.estimator.p0;
        for (int i = 0; i < kTheta; ++i) P_[i][i] = s.estimator.p0;
        const sim::DivergenceBounds bounds = sim::divergence_bounds(s);
        y_max_ = bounds.y_max;
        u_max_ = bounds.u_max;
        exc_steps_ = s.excitation.steps;
        exc_hold_ = s.excitation.hold;
        exc_offset_ = s.excitation.offset;
        exc_amplitude_ = s.excitation.amplitude;
        umin_ = s.actuator.umin;
        umax_ = s.actuator.umax;
        hold_ = s.actuator.hold_nonfinite;
        sp_start_ = s.setpoint.start;
        sp_period_ = s.setpoint.period;
        sp_offset_ = s.setpoint.offset;
        sp_amplitude_ = s.setpoint.amplitude;
        sin_[kTheta] = s.T0;
        for (size_t i = 0; i < tuning.size(); ++i) sin_[kTheta + 1 + i] = tuning[i];
        for (size_t i = 0; i < law_params.size() && i < 8; ++i) lp_[i] = law_params[i];
        ncoef_ = syn.output_width;
    }

    double y, u, w;         // of the latest step
    double theta[kTheta]{}; // the estimate after the latest update
    double coef[8]{};       // the latest design
    double trace_p = 0.0;
    bool diverged = false; // y or u of the latest step crossed its bound (or was not finite)

    void step() {
        const double t = static_cast<double>(k_) * T0_;
        double yp = 0.0; // A y = B u, noise-free
        for (int i = 0; i < N; ++i) yp -= a_[i] * yh_[i];
        for (int j = 0; j < N; ++j) yp += b_[j] * uh_[j];
        double yk = yp; // measured
        if (noise_sd_ > 0.0) yk += noise_sd_ * noise_();

        estimate(yk);
        double wk = sp_offset_;
        if (!(t < sp_start_ - 1e-9)) {
            const double phase = std::fmod(t - sp_start_ + 1e-9, sp_period_);
            wk = phase < 0.5 * sp_period_ ? sp_offset_ + sp_amplitude_ : sp_offset_;
        }
        const double e = wk - yk;

        for (int i = 0; i < kTheta; ++i) sin_[i] = theta[i];
        design_(sin_, coef, nullptr);
        int n = 0;
        if (w_y_) {
            lin_[n++] = wk;
            lin_[n++] = yk;
        } else {
            lin_[n++] = e;
        }
        for (int i = 0; i < ncoef_; ++i) lin_[n++] = coef[i];
        lin_[n] = u_prev_;
        double uk = law_output_(lin_, x_, lp_);
        law_update_(lin_, x_, lp_);

        if (k_ < exc_steps_) {
            if (k_ % exc_hold_ == 0) prbs_value_ = prbs_.next();
            uk = exc_offset_ + exc_amplitude_ * prbs_value_;
        } else if (!std::isfinite(uk) && hold_) {
            uk = u_prev_;
        }
        if (uk > umax_)
            uk = umax_;
        else if (uk < umin_)
            uk = umin_;

        for (int i = kTheta - 1; i >= 2; --i) phi_[i] = phi_[i - 2];
        phi_[0] = -yk;
        phi_[1] = uk;
        const double load = (load_ != 0.0 && t >= load_at_ - 1e-9) ? load_ : 0.0;
        for (int i = N - 1; i >= 1; --i) yh_[i] = yh_[i - 1];
        yh_[0] = yp;
        for (int j = N - 1; j >= 1; --j) uh_[j] = uh_[j - 1];
        uh_[0] = uk + load;
        u_prev_ = uk;
        y = yk;
        u = uk;
        w = wk;
        diverged = !(std::fabs(yk) <= y_max_ && std::isfinite(yk) && std::fabs(uk) <= u_max_ && std::isfinite(uk));
        ++k_;
    }

private:
    // Least squares with exponential forgetting, then the bound on trace(P).
    void estimate(double yk) {
        if (!std::isfinite(yk)) return;
        double before[kTheta];
        if constexpr (Guard)
            for (int i = 0; i < kTheta; ++i) before[i] = theta[i];
        rls_update(P_, phi_, theta, yk, lambda_);
        double tr = 0.0;
        for (int i = 0; i < kTheta; ++i) tr += P_[i][i];
        if (tr > trace_max_) {
            const double sc = trace_max_ / tr;
            for (int i = 0; i < kTheta; ++i)
                for (int j = 0; j < kTheta; ++j) P_[i][j] *= sc;
            tr = 0.0;
            for (int i = 0; i < kTheta; ++i) tr += P_[i][i];
        }
        trace_p = tr;
        if constexpr (Guard) {
            bool finite = true;
            for (int i = 0; i < kTheta; ++i) finite = finite && std::isfinite(theta[i]);
            if (!finite)
                for (int i = 0; i < kTheta; ++i) theta[i] = before[i];
            if (!finite || !positive_definite()) {
                for (int i = 0; i < kTheta; ++i)
                    for (int j = 0; j < kTheta; ++j) P_[i][j] = i == j ? p0_ : 0.0;
                trace_p = 0.0;
                for (int i = 0; i < kTheta; ++i) trace_p += P_[i][i];
            }
        }
    }

    // P = L D L' runs through with every pivot finite and positive.
    bool positive_definite() const {
        double L[kTheta][kTheta], d[kTheta];
        for (int j = 0; j < kTheta; ++j) {
            double dj = P_[j][j];
            for (int k = 0; k < j; ++k) dj -= L[j][k] * L[j][k] * d[k];
            if (!(dj > 0.0) || !std::isfinite(dj)) return false;
            d[j] = dj;
            for (int i = j + 1; i < kTheta; ++i) {
                double s = P_[i][j];
                for (int k = 0; k < j; ++k) s -= L[i][k] * L[j][k] * d[k];
                L[i][j] = s / dj;
                if (!std::isfinite(L[i][j])) return false;
            }
        }
        return true;
    }

    double a_[N]{}, b_[N]{}, yh_[N]{}, uh_[N]{};
    double T0_ = 1.0, noise_sd_ = 0.0, load_ = 0.0, load_at_ = 0.0;
    double lambda_ = 1.0, trace_max_ = 0.0, p0_ = 0.0;
    double y_max_ = INFINITY, u_max_ = INFINITY;
    double P_[kTheta][kTheta]{};
    double phi_[kTheta]{};
    long long exc_steps_ = 0, exc_hold_ = 1;
    double exc_offset_ = 0.0, exc_amplitude_ = 0.0, prbs_value_ = 0.0;
    double umin_ = 0.0, umax_ = 0.0;
    bool hold_ = true;
    double sp_start_ = 0.0, sp_period_ = 1.0, sp_offset_ = 0.0, sp_amplitude_ = 0.0;
    sim::Gaussian noise_;
    sim::Prbs prbs_;
    DesignFn design_;
    LawOutputFn law_output_;
    LawUpdateFn law_update_;
    bool w_y_;
    int ncoef_ = 0;
    double sin_[16]{}, lin_[16]{}, x_[8]{}, lp_[8]{};
    double u_prev_ = 0.0;
    long long k_ = 0;
};

} // namespace selftune::bench
