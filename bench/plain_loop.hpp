// The self-tuning loop as a user writes it by hand for speed, the yardstick of the simulator's cost: the
// process difference equation, the textbook least-squares update with its symmetrising step, the design
// and the law written in (the ultimate-point PID designs and both laws inline; the pole-placement design a
// direct call), the square wave and the start-up excitation from step counters. Nothing else: no
// covariance guard, no bound on trace(P), no divergence check, no hold of a non-finite u, no metrics.
// Where neither the guard nor a bound acts it computes the simulator's numbers bit for bit.
#pragma once

#include <cmath>
#include <stdexcept>

#include "dual/dual_family.hpp"
#include "loop/controller_side.hpp"
#include "loop/plant_side.hpp"
#include "loop/process.hpp"
#include "rls_update.hpp"
#include "scenario/scenario.hpp"
#include "ultimate_pid/derivative_rules.hpp"
#include "ultimate_pid/pid_rules.hpp"

namespace selftune::bench {

// The designs: input a1 b1 .. aN bN, T0, tuning; output the law's coefficients.
struct Ug2Back {
    static void design(const double* in, double* out) { ultimate_pid::design<2, ultimate_pid::rule_back>(in, out, nullptr); }
};
struct Ug3Filt {
    static void design(const double* in, double* out) { ultimate_pid::design<3, ultimate_pid::rule_filt>(in, out, nullptr); }
};
struct Pole2Dual {
    static void design(const double* in, double* out) { pole2_dual_design(in, out, nullptr); }
};

// The laws on their coefficients c (the design's output).
// u = Q/P e: q0 e + q1 e(k-1) + q2 e(k-2) - p1 u(k-1) - p2 u(k-2).
struct CoefLaw {
    static constexpr bool kTakesWY = false;
    double e1 = 0.0, e2 = 0.0, u2 = 0.0;
    double output(double w, double y, double u1, const double* c) {
        const double e = w - y;
        const double u = (((c[2] * e2 + c[0] * e) + c[1] * e1) - c[3] * u1) - c[4] * u2;
        e2 = e1;
        e1 = e;
        u2 = u1;
        return u;
    }
};
// P u = r0 w - Q y with Q, P of degree 2: c = r0, q0, q1, q2, p0, p1, p2.
struct AheadLaw022 {
    static constexpr bool kTakesWY = true;
    double y1 = 0.0, y2 = 0.0, u2 = 0.0;
    double output(double w, double y, double u1, const double* c) {
        const double sR = c[0] * w;
        double sQ = c[1] * y;
        sQ = y1 * c[2] + sQ;
        sQ = y2 * c[3] + sQ;
        double sP = u1 * c[5];
        sP = u2 * c[6] + sP;
        const double u = (1.0 / c[4]) * ((sR - sQ) - sP);
        y2 = y1;
        y1 = y;
        u2 = u1;
        return u;
    }
};

template <int N, class Design, class Law>
class PlainLoop {
public:
    static constexpr int kTheta = 2 * N;

    // `tuning`: the design's inputs after T0.
    PlainLoop(const sim::Scenario& s, const std::vector<double>& tuning)
        : noise_(s.seed), prbs_(s.seed ^ 0x9E3779B97F4A7C15ull) {
        if (s.process.kind != sim::ProcessKind::Continuous || s.process.dead_time != 0.0 || !s.process.changes.empty() ||
            s.process.load != 0.0 || s.process.load_recorded || s.setpoint.kind != sim::SetpointKind::Square ||
            s.estimator.directional || s.estimator.frozen || s.estimator.offset || s.estimator.differenced ||
            s.estimator.method == "ud" || s.estimator.dead_zone > 0.0 || s.estimator.skip_uninformative ||
            !s.estimator.theta0.empty() || s.estimator.theta0_true || s.excitation.hold < 1)
            throw std::runtime_error("the plain loop covers one scenario shape only");
        const sim::DiscreteModel m = sim::zoh_discretise(s.process.num, s.process.den, 0.0, s.T0);
        if (m.a.size() != N || m.b.size() != N) throw std::runtime_error("the plain loop needs a process of order N");
        for (int i = 0; i < N; ++i) {
            a_[i] = m.a[i];
            b_[i] = m.b[i] * s.process.gain;
        }
        noise_sd_ = s.process.noise;
        lambda_ = s.estimator.forgetting;
        for (int i = 0; i < kTheta; ++i) P_[i][i] = s.estimator.p0;
        exc_left_ = s.excitation.steps;
        exc_hold_ = s.excitation.hold;
        exc_offset_ = s.excitation.offset;
        exc_amplitude_ = s.excitation.amplitude;
        umin_ = s.actuator.umin;
        umax_ = s.actuator.umax;
        // The square wave in whole steps: low before its start, then half a period high, half low.
        const double start = s.setpoint.start / s.T0, period = s.setpoint.period / s.T0;
        if (start != std::ceil(start) || period != std::floor(period) || period < 2 || static_cast<long long>(period) % 2)
            throw std::runtime_error("the plain loop needs a square wave of an even number of steps from a whole step on");
        sp_wait_ = static_cast<long long>(start);
        sp_half_ = static_cast<long long>(period) / 2;
        sp_low_ = s.setpoint.offset;
        sp_high_ = s.setpoint.offset + s.setpoint.amplitude;
        in_[kTheta] = s.T0;
        for (size_t i = 0; i < tuning.size(); ++i) in_[kTheta + 1 + i] = tuning[i];
    }

    double y = 0.0, u = 0.0, w = 0.0; // of the latest step
    double theta[kTheta]{};          // the estimate after the latest update
    double coef[8]{};                // the latest design

    // trace(P) after the latest update, summed as the simulator sums it.
    double trace_p() const {
        double t = 0.0;
        for (int i = 0; i < kTheta; ++i) t += P_[i][i];
        return t;
    }

    void step() {
        double yp = 0.0; // A y = B u, noise-free
        for (int i = 0; i < N; ++i) yp -= a_[i] * yh_[i];
        for (int j = 0; j < N; ++j) yp += b_[j] * uh_[j];
        double yk = yp;
        if (noise_sd_ > 0.0) yk += noise_sd_ * noise_();

        // Least squares with exponential forgetting, then P made symmetric by averaging.
        rls_update(P_, phi_, theta, yk, lambda_);
        for (int i = 0; i < kTheta; ++i)
            for (int j = i + 1; j < kTheta; ++j) P_[i][j] = P_[j][i] = 0.5 * (P_[i][j] + P_[j][i]);

        double wk = sp_low_;
        if (sp_wait_ > 0) {
            --sp_wait_;
        } else {
            wk = sp_phase_ < sp_half_ ? sp_high_ : sp_low_;
            if (++sp_phase_ == 2 * sp_half_) sp_phase_ = 0;
        }

        for (int i = 0; i < kTheta; ++i) in_[i] = theta[i];
        Design::design(in_, coef);
        double uk = law_.output(wk, yk, u, coef);
        if (exc_left_ > 0) {
            --exc_left_;
            if (exc_count_-- == 0) {
                prbs_value_ = prbs_.next();
                exc_count_ = exc_hold_ - 1;
            }
            uk = exc_offset_ + exc_amplitude_ * prbs_value_;
        }
        uk = uk > umax_ ? umax_ : uk < umin_ ? umin_ : uk;

        for (int i = kTheta - 1; i >= 2; --i) phi_[i] = phi_[i - 2];
        phi_[0] = -yk;
        phi_[1] = uk;
        for (int i = N - 1; i >= 1; --i) yh_[i] = yh_[i - 1];
        yh_[0] = yp;
        for (int j = N - 1; j >= 1; --j) uh_[j] = uh_[j - 1];
        uh_[0] = uk;
        y = yk;
        u = uk;
        w = wk;
    }

private:
    double a_[N]{}, b_[N]{}, yh_[N]{}, uh_[N]{};
    double noise_sd_ = 0.0, lambda_ = 1.0;
    double P_[kTheta][kTheta]{};
    double phi_[kTheta]{};
    long long exc_left_ = 0, exc_hold_ = 1, exc_count_ = 0;
    double exc_offset_ = 0.0, exc_amplitude_ = 0.0, prbs_value_ = 0.0;
    double umin_ = 0.0, umax_ = 0.0;
    long long sp_wait_ = 0, sp_half_ = 1, sp_phase_ = 0;
    double sp_low_ = 0.0, sp_high_ = 0.0;
    sim::Gaussian noise_;
    sim::Prbs prbs_;
    Law law_;
    double in_[16]{};
};

} // namespace selftune::bench
