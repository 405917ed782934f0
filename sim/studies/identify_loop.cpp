// The identified model's properties, and the scenario that runs it in a self-tuning loop.
#include "studies/identify_loop.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <filesystem>

#include "catalogue.hpp"
#include "loop/setpoint.hpp"
#include "loop/wiring.hpp"
#include "registry.hpp"
#include "results/design_health.hpp"

namespace selftune::sim {

namespace {

// The shortest text that reads back as v, as a TOML float ("1.0", never the integer "1").
std::string toml_float(double v) {
    // A double's shortest text is at most 24 characters, such as -2.2250738585072014e-308, so 32
    // bytes always suffice and the error code needs no check.
    char b[32];
    const auto r = std::to_chars(b, b + sizeof b, v);
    std::string t(b, r.ptr);
    // The digits of 5.0 come out as "5", which TOML would read as an integer, so ".0" is added. A
    // text with a point or an exponent is a float already, and the "n" catches both nan and inf.
    if (t.find_first_of(".eEn") == std::string::npos) t += ".0";
    return t;
}

// Each element goes through toml_float, so whole values stay floats too: 1 and 0.5 give [1.0,
// 0.5]. An empty vector gives [].
std::string toml_array(const std::vector<double>& v) {
    std::string t = "[";
    for (size_t i = 0; i < v.size(); ++i) t += (i ? ", " : "") + toml_float(v[i]);
    return t + "]";
}

// A TOML basic string: quotes, backslashes and control characters escaped.
std::string toml_string(const std::string& s) {
    std::string t = "\"";
    // The bytes are taken as unsigned: with a signed char, the bytes of a UTF-8 character would be
    // negative, fall below 0x20 and be escaped one by one.
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            t += '\\';
            t += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7f) {
            char b[8];
            std::snprintf(b, sizeof b, "\\u%04x", c);
            t += b;
        } else {
            t += static_cast<char>(c);
        }
    }
    return t + "\"";
}

// A comment's text on one line.
std::string one_line(std::string s) {
    // A line break would end the TOML comment and leave the rest of the text to be read as keys.
    for (char& c : s)
        if (c == '\n' || c == '\r') c = ' ';
    return s;
}

// Three significant digits: a set point or an amplitude does not need the data's noise in its digits.
double rounded(double v) {
    // Zero has no logarithm, and NaN and the infinities have no digits to round, so these come
    // back unchanged.
    if (!(v != 0.0) || !std::isfinite(v)) return v;
    // p is the unit of the third significant digit. For 1234.5 the exponent is 3, so p = 10 and
    // the result is round(123.45) * 10 = 1230.
    const double p = std::pow(10.0, std::floor(std::log10(std::fabs(v))) - 2);
    return std::round(v / p) * p;
}

// The sample standard deviation, with n - 1 in the divisor: 1, 2, 3 gives 1. Fewer than two values
// give 0, as constant data does.
double std_dev(const std::vector<double>& v) {
    if (v.size() < 2) return 0.0;
    double m = 0.0;
    for (double x : v) m += x;
    m /= static_cast<double>(v.size());
    double ss = 0.0;
    for (double x : v) ss += (x - m) * (x - m);
    return std::sqrt(ss / static_cast<double>(v.size() - 1));
}

} // namespace

ModelProperties model_properties(const std::vector<double>& theta, const SamplePeriod& T0) {
    ModelProperties p;
    // The delay is passed as 0, so it adds no poles at the origin and B starts with the single
    // z^-1 that is dropped below.
    const ProcessPolynomials m = model_polynomials(theta, 0);
    p.poles = poly_roots(m.A);
    // B(z^-1) = b1 z^-1 + ..: its zeros are those of b1 + b2 z^-1 + .., the leading zero coefficient dropped.
    const Polynomial b(m.B.begin() + 1, m.B.end());
    p.zeros = poly_roots(b);
    // At z = 1 a polynomial is the sum of its coefficients: A = 1 - 0.9 z^-1 and B = 0.2 z^-1 give
    // 0.2 / 0.1 = 2.
    double a1 = 0.0, b1 = 0.0;
    for (double v : m.A) a1 += v;
    for (double v : m.B) b1 += v;
    p.static_gain = b1 / a1;
    p.in_seconds = T0.value.has_value();
    const double T = T0.value.value_or(1.0);
    for (const std::complex<double>& z : p.poles) {
        if (z.imag() < 0.0) continue; // the pair is counted once
        const double r = std::abs(z);
        // A modulus of 1 must go here, as its logarithm is 0 and would be divided by. A pole at 0
        // is neither counted nor given a time constant. With T = 0.5 s, a pole at 0.9 gives -0.5 /
        // ln 0.9, about 4.75 s.
        if (r >= 1.0) ++p.unstable;
        else if (r > 0.0) p.time_constants.push_back(-T / std::log(r));
    }
    // identified_scenario takes the first element as the slowest time constant, so the descending
    // order matters.
    std::sort(p.time_constants.begin(), p.time_constants.end(), std::greater<>());
    return p;
}

double measurement_noise_level(const std::vector<double>& theta, int order, double residual_std) {
    // The sum starts at 1 for the leading coefficient of A, which theta does not hold. The a's
    // stand at the even places of theta. For a1 = -1.5 and a2 = 0.7 the sum is 3.74, so a residual
    // std of 0.1 means noise of about 0.052.
    double ss = 1.0;
    for (int i = 0; i < order; ++i) ss += theta[static_cast<size_t>(2 * i)] * theta[static_cast<size_t>(2 * i)];
    return residual_std / std::sqrt(ss);
}

// The design and T0 are checked first because everything below reads them. The time scale and the
// levels are then worked out from the model and the data, the text is put together table by table,
// and the result is loaded once before it is returned.
std::string identified_scenario(const IdentifyRequest& req, const IdentifyResult& r, const std::string& name) {
    if (!r.design)
        throw IdentifyError("--scenario: the scenario's controller is the --design block; name it (with its --tune values)");
    if (!r.T0.value) throw IdentifyError("--scenario: the scenario needs the sample period; give --T0, or a time column");
    const Design& d = *r.design;
    const int n = req.model.order;
    const double T0 = *r.T0.value;
    // theta alternates a1 b1 a2 b2, while [process] wants the a's and the b's as separate arrays.
    std::vector<double> a, b;
    for (int i = 0; i < n; ++i) {
        a.push_back(r.theta[static_cast<size_t>(2 * i)]);
        b.push_back(r.theta[static_cast<size_t>(2 * i + 1)]);
    }
    const ModelProperties props = model_properties(r.theta, r.T0);
    // The loop's time scale from the slowest pole: the PRBS bit about half of it, the set point's half
    // period about five of it (ten samples when the model has no stable pole).
    const double tau = props.time_constants.empty() ? 10.0 : props.time_constants.front() / T0;
    // These lengths are in samples, tau being the time constant in seconds divided by T0. For tau
    // = 10 the hold is 5, the excitation 60, the period 100 and the run 60 + 4 * 100 = 460 steps.
    // The limits keep very fast or very slow poles from giving unusable lengths.
    const long long hold = std::clamp<long long>(std::llround(tau / 2.0), 1, 50);
    const long long excitation = std::max<long long>(60, 12 * hold);
    // Doubling a rounded half period keeps the period even, so both halves of the square wave are
    // whole numbers of samples.
    const long long period = std::clamp<long long>(2 * std::llround(5.0 * tau), 20, 20000);
    const long long steps = excitation + 4 * period;
    const double noise = measurement_noise_level(r.theta, n, r.quality.residual_std);
    const double u_level = rounded(std_dev(r.u));
    // The bounds start inverted, so without data yhi stays below ylo. That case and a constant y
    // both get the amplitude 1.0; otherwise it is half the peak-to-peak range.
    double ylo = INFINITY, yhi = -INFINITY;
    for (double v : r.y) ylo = std::min(ylo, v), yhi = std::max(yhi, v);
    const double amplitude = yhi > ylo ? rounded(0.5 * (yhi - ylo)) : 1.0;
    const std::string data = std::filesystem::path(req.data).filename().string();

    std::string t;
    t += "# A self-tuning loop on the process identified by selftune identify from " + one_line(data) + ":\n";
    t += "# order " + std::to_string(n) + ", delay " + std::to_string(req.model.delay) + " samples, " +
         (req.recursive ? "recursive" : "batch") + " least squares, fit " + toml_float(rounded(r.quality.fit_percent)) +
         " %, residual std " + toml_float(r.quality.residual_std) + ".\n";
    t += "# The controller is " + d.block + (d.law.empty() ? "" : " with " + d.law) +
         "; the estimator starts from the identified model.\n";
    if (req.model.delay > 0)
        t += "# The blocks design from the delay-free model (a, b): they do not see the process's delay.\n";
    // These keys must be written before [process], because in TOML a key belongs to the last table
    // header above it.
    t += "name = " + toml_string(name) + "\n";
    t += "description = " +
         toml_string("Process identified from " + data.substr(0, 200) + " (order " + std::to_string(n) + ", delay " +
                     std::to_string(req.model.delay) + "), " + d.block + (d.law.empty() ? "" : " with " + d.law)) +
         "\n";
    t += "T0 = " + toml_float(T0) + "\n";
    t += "steps = " + std::to_string(steps) + "\n";
    t += "seed = 1\n\n";
    t += "[process]\n";
    t += "a = " + toml_array(a) + "\n";
    t += "b = " + toml_array(b) + "\n";
    t += "delay = " + std::to_string(req.model.delay) + "\n";
    t += "# White measurement noise of this level gives the fit's residual std: the residual holds it as A(z^-1) v.\n";
    t += "noise = " + toml_float(noise) + "\n\n";
    t += "[estimator]\n";
    t += "order = " + std::to_string(n) + "\n";
    // theta0 keeps the interleaved order of the fit, unlike a and b above.
    t += "theta0 = " + toml_array(r.theta) + "\n";
    t += "forgetting = 0.995\n\n";
    t += "[excitation]\n";
    t += "steps = " + std::to_string(excitation) + "\n";
    // A constant u has no spread and would give no excitation at all, so 0.5 stands in.
    t += "amplitude = " + toml_float(u_level > 0.0 ? u_level : 0.5) + "\n";
    t += "hold = " + std::to_string(hold) + "\n\n";
    t += "[setpoint]\n";
    t += "kind = \"square\"\n";
    t += "amplitude = " + toml_float(amplitude) + "\n";
    // The set point's times are in seconds, whereas steps and hold count samples: 100 samples at
    // T0 = 0.1 are written as 10.0.
    t += "period = " + toml_float(static_cast<double>(period) * T0) + "\n";
    t += "start = " + toml_float(static_cast<double>(excitation) * T0) + "\n\n";
    t += "[controller]\n";
    t += "synthesis = " + toml_string(d.block) + "\n";
    if (req.design && !req.design->tuning.empty()) {
        t += "tuning = { ";
        bool first = true;
        for (const auto& [k, v] : req.design->tuning) {
            t += (first ? "" : ", ") + k + " = " + toml_float(v);
            first = false;
        }
        t += " }\n";
    }
    // The request holds the dialog parameters by position only, so their names come from the
    // block's descriptor. If the block is not found or declares no parameters, the key is left
    // out.
    const BlockDescriptor* block = find_block(d.block);
    if (req.design && !req.design->params.empty() && block && block->params) {
        t += "parameters = { ";
        for (size_t i = 0; i < req.design->params.size(); ++i) {
            const ParamValue& p = req.design->params[i];
            if (p.size() != 1) throw IdentifyError("--scenario: dialog parameter " + std::to_string(i + 1) +
                                                   " of " + d.block + " must be one number");
            t += std::string(i ? ", " : "") + block->params[i].name + " = " + toml_float(p[0]);
        }
        t += " }\n";
    }
    t += "\n[output]\n";
    t += "dir = " + toml_string("selftune-out/" + name) + "\n";

    // What is written must run: read back and wired as simulate would.
    try {
        // The wiring's result is dropped, since only its checks matter here. A ScenarioError
        // becomes an IdentifyError, the type the header promises.
        const Scenario s = load_scenario(t, "(the identified scenario)", {});
        resolve_wiring(s, Setpoint(s.setpoint));
    } catch (const ScenarioError& e) {
        throw IdentifyError(std::string("--scenario: the identified loop cannot run: ") + e.what());
    }
    return t;
}

} // namespace selftune::sim
