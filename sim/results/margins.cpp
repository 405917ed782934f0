// Gain and phase margins, crossovers and sensitivity peaks of a sampled loop from its polynomials.
#include "results/margins.hpp"

#include <algorithm>
#include <complex>
#include <numbers>
#include <vector>

namespace selftune::sim {

namespace {

using Complex = std::complex<double>;

bool all_finite(const Polynomial& p) {
    return std::all_of(p.begin(), p.end(), [](double x) { return std::isfinite(x); });
}

Polynomial mul(const Polynomial& a, const Polynomial& b) {
    if (a.empty() || b.empty()) return {};
    Polynomial c(a.size() + b.size() - 1, 0.0);
    for (size_t i = 0; i < a.size(); ++i)
        for (size_t j = 0; j < b.size(); ++j) c[i + j] += a[i] * b[j];
    return c;
}

// z^-1 = e^{-jθ}; exactly 1 at θ = 0 and -1 at θ = π.
Complex unit(double theta) {
    return theta == 0.0 ? Complex(1.0, 0.0) : theta == std::numbers::pi ? Complex(-1.0, 0.0) : std::polar(1.0, -theta);
}

// p(z^-1) at a given z^-1, by Horner's rule. At θ = 0 and θ = π it is exactly real.
Complex at(const Polynomial& p, Complex zi) {
    Complex v = 0.0;
    for (size_t i = p.size(); i-- > 0;) v = v * zi + p[i];
    return v;
}

struct Loop {
    Polynomial num, den; // L = num / den: B Q over A P
    Complex n(double t) const { return at(num, unit(t)); }
    Complex d(double t) const { return at(den, unit(t)); }
    // The figures below from n and d at one frequency.
    // |L| - 1 as |num| - |den|: finite where den vanishes (an integrator at θ = 0).
    static double gain_excess(Complex n, Complex d) { return std::abs(n) - std::abs(d); }
    // Im(L) scaled by |den|^2: the sign of arg L's distance from the real axis.
    static double imag(Complex n, Complex d) { return (n * std::conj(d)).imag(); }
    static double s(Complex n, Complex d) { return std::abs(d / (d + n)); }
    static double tc(Complex n, Complex d) { return std::abs(n / (d + n)); }
    double gain_excess(double t) const { return gain_excess(n(t), d(t)); }
    double imag(double t) const { return imag(n(t), d(t)); }
    double real(double t) const { return (n(t) * std::conj(d(t))).real(); }
    double s(double t) const { return s(n(t), d(t)); }
    double tc(double t) const { return tc(n(t), d(t)); }
};

// The zero of f between a and b (f(a), f(b) of opposite signs, or one of them zero), to double precision.
template <class F>
double bisect(F&& f, double a, double b) {
    double fa = f(a);
    if (fa == 0.0) return a;
    for (int i = 0; i < 200; ++i) {
        const double m = 0.5 * (a + b);
        if (m <= a || m >= b) break;
        const double fm = f(m);
        if (fm == 0.0) return m;
        if ((fm < 0.0) == (fa < 0.0)) {
            a = m;
            fa = fm;
        } else {
            b = m;
        }
    }
    return 0.5 * (a + b);
}

// The largest value of f on [a, b] near a grid maximum, by golden-section search.
template <class F>
std::pair<double, double> peak(F&& f, double a, double b) {
    constexpr double r = 0.6180339887498949;
    double c = b - r * (b - a), d = a + r * (b - a);
    double fc = f(c), fd = f(d);
    for (int i = 0; i < 200 && b - a > 1e-15 * std::max(1.0, b); ++i) {
        if (fc >= fd) {
            b = d;
            d = c;
            fd = fc;
            c = b - r * (b - a);
            fc = f(c);
        } else {
            a = c;
            c = d;
            fc = fd;
            d = a + r * (b - a);
            fd = f(d);
        }
    }
    double best = fc >= fd ? c : d;
    double value = std::max(fc, fd);
    // The ends may be higher still (a peak at ω = 0 or at π/T0).
    for (double t : {a, b})
        if (f(t) > value) {
            value = f(t);
            best = t;
        }
    return {best, value};
}

// 180° + arg L in degrees, within (-180, 180].
double phase_margin_at(const Loop& l, double t) {
    double deg = std::arg(l.n(t) * std::conj(l.d(t))) * 180.0 / std::numbers::pi + 180.0;
    if (deg > 180.0) deg -= 360.0;
    return deg;
}

} // namespace

Margins loop_margins(const Polynomial& A, const Polynomial& B, const LawPolynomials& law, double T0) {
    Margins m;
    if (!all_finite(A) || !all_finite(B) || !all_finite(law.P) || !all_finite(law.Q) || !(T0 > 0.0)) return m;
    const Loop l{mul(B, law.Q), mul(A, law.P)};
    if (l.num.empty() || l.den.empty()) return m;
    constexpr int kGrid = 4096;
    const double pi = std::numbers::pi;
    auto theta = [&](int i) { return i == kGrid ? pi : pi * static_cast<double>(i) / kGrid; };
    // num and den on the grid, each evaluated once (with one e^{-jθ} for both): the scan below reads every
    // figure there from them. Off the grid (the crossings, the peaks) they are evaluated where needed.
    std::vector<Complex> gn(kGrid + 1), gd(kGrid + 1);
    for (int i = 0; i <= kGrid; ++i) {
        const Complex zi = unit(theta(i));
        gn[i] = at(l.num, zi);
        gd[i] = at(l.den, zi);
    }
    // A loop whose characteristic polynomial vanishes on the unit circle has no finite sensitivity.
    for (int i = 0; i <= kGrid; ++i)
        if (std::abs(gd[i] + gn[i]) == 0.0) return m;
    m.available = true;

    double best_gm_distance = INFINITY, best_pm = INFINITY;
    int ms_i = 0, mt_i = 0;
    double ms = -1.0, mt = -1.0;
    double prev_g = Loop::gain_excess(gn[0], gd[0]), prev_im = Loop::imag(gn[0], gd[0]);
    auto phase_crossing = [&](double t) {
        if (!(l.real(t) < 0.0)) return; // arg L = 0, not -180°
        const double gm = std::abs(l.d(t)) / std::abs(l.n(t));
        if (gm < m.smallest_gain_margin) {
            m.smallest_gain_margin = gm;
            m.smallest_gain_margin_frequency = t / T0;
        }
        const double dist = std::fabs(std::log(gm));
        if (dist < best_gm_distance) {
            best_gm_distance = dist;
            m.gain_margin = gm;
            m.phase_crossover = t / T0;
        }
    };
    auto gain_crossing = [&](double t) {
        const double pm = phase_margin_at(l, t);
        if (std::fabs(pm) < std::fabs(best_pm)) {
            best_pm = pm;
            m.phase_margin = pm;
            m.gain_crossover = t / T0;
        }
    };
    if (prev_im == 0.0) phase_crossing(0.0);
    if (prev_g == 0.0) gain_crossing(0.0);
    for (int i = 0; i <= kGrid; ++i) {
        const double t = theta(i);
        const double s = Loop::s(gn[i], gd[i]), c = Loop::tc(gn[i], gd[i]);
        if (s > ms) ms = s, ms_i = i;
        if (c > mt) mt = c, mt_i = i;
        if (i == 0) continue;
        const double g = Loop::gain_excess(gn[i], gd[i]), im = Loop::imag(gn[i], gd[i]);
        const double t0 = theta(i - 1);
        if ((g < 0.0) != (prev_g < 0.0) && g != 0.0 && prev_g != 0.0)
            gain_crossing(bisect([&](double x) { return l.gain_excess(x); }, t0, t));
        else if (g == 0.0)
            gain_crossing(t);
        if ((im < 0.0) != (prev_im < 0.0) && im != 0.0 && prev_im != 0.0)
            phase_crossing(bisect([&](double x) { return l.imag(x); }, t0, t));
        else if (im == 0.0)
            phase_crossing(t);
        prev_g = g;
        prev_im = im;
    }
    auto refine = [&](int i, auto f, double& value, double& freq) {
        const auto [t, v] = peak(f, theta(std::max(0, i - 1)), theta(std::min(kGrid, i + 1)));
        value = v;
        freq = t / T0;
    };
    refine(ms_i, [&](double t) { return l.s(t); }, m.ms, m.ms_frequency);
    refine(mt_i, [&](double t) { return l.tc(t); }, m.mt, m.mt_frequency);
    return m;
}

} // namespace selftune::sim
