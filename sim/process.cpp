// The process: exact zero-order-hold sampling by the matrix exponential, and the difference equation it gives.
#include "process.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include <Eigen/Dense>
#include <unsupported/Eigen/MatrixFunctions>

namespace selftune::sim {

namespace {

// [e^{At}, integral_0^t e^{As} ds B] from the exponential of the augmented matrix [[A, B], [0, 0]] t.
void exp_pair(const Eigen::MatrixXd& A, const Eigen::VectorXd& B, double t, Eigen::MatrixXd& Phi, Eigen::VectorXd& Gam) {
    // One exponential yields both results without inverting A, so a process with an integrator
    // (singular A) works too. For A = 0, B = 1, t = 0.5 the exponential is [[1, 0.5], [0, 1]]: Phi
    // = 1, Gam = 0.5.
    const Eigen::Index n = A.rows();
    Eigen::MatrixXd M = Eigen::MatrixXd::Zero(n + 1, n + 1);
    M.topLeftCorner(n, n) = A * t;
    M.topRightCorner(n, 1) = B * t;
    const Eigen::MatrixXd E = M.exp();
    Phi = E.topLeftCorner(n, n);
    Gam = E.topRightCorner(n, 1);
}

} // namespace

DiscreteModel zoh_discretise(const std::vector<double>& num_in, const std::vector<double>& den_in, double dead_time,
                             double T0) {
    // Leading zeros go first so that the size gives the true degree and den[0] can be divided by:
    // {0, 1, 2} is of degree 1.
    std::vector<double> den = den_in, num = num_in;
    while (!den.empty() && den.front() == 0.0) den.erase(den.begin());
    while (!num.empty() && num.front() == 0.0) num.erase(num.begin());
    if (den.size() < 2) throw ScenarioError("process.den: needs degree 1 or more in s");
    if (den.size() > 7) throw ScenarioError("process.den: degree above 6 is not supported");
    if (num.empty()) throw ScenarioError("process.num: the numerator is zero");
    const int n = static_cast<int>(den.size()) - 1;
    if (static_cast<int>(num.size()) > n)
        throw ScenarioError("process.num: the transfer function must be strictly proper (numerator degree below " +
                            std::to_string(n) + ")");
    for (double v : den)
        if (!std::isfinite(v)) throw ScenarioError("process.den: coefficients must be finite");
    for (double v : num)
        if (!std::isfinite(v)) throw ScenarioError("process.num: coefficients must be finite");

    // Controllable canonical form of num/den, den made monic.
    const double lead = den[0];
    Eigen::MatrixXd A = Eigen::MatrixXd::Zero(n, n);
    for (int i = 0; i + 1 < n; ++i) A(i, i + 1) = 1.0;
    // The last row holds the negated monic coefficients, lowest power first: den {2, 3, 1} gives
    // -0.5, -1.5.
    for (int j = 0; j < n; ++j) A(n - 1, j) = -den[n - j] / lead;
    Eigen::VectorXd B = Eigen::VectorXd::Zero(n);
    B(n - 1) = 1.0;
    Eigen::RowVectorXd C = Eigen::RowVectorXd::Zero(n);
    for (size_t i = 0; i < num.size(); ++i) C(static_cast<Eigen::Index>(i)) = num[num.size() - 1 - i] / lead;

    // Dead time = d whole samples + theta, 0 <= theta < T0. Over one period the input is u(k-d-1) for
    // theta seconds, then u(k-d): x(k+1) = Phi x(k) + G0 u(k-d) + G1 u(k-d-1).
    long long d = static_cast<long long>(std::floor(dead_time / T0));
    // Rounding can leave theta a hair from 0 or T0, which would add a spurious B coefficient. A
    // dead time of 0.3 with T0 = 0.1 gives d = 2 and theta just under 0.1; the tests below turn
    // that into d = 3, theta = 0.
    double theta = dead_time - static_cast<double>(d) * T0;
    if (theta < 1e-12 * T0) theta = 0.0;
    if (theta > T0 * (1.0 - 1e-12)) {
        theta = 0.0;
        ++d;
    }
    Eigen::MatrixXd Phi, Phi_a;
    Eigen::VectorXd G0, G1 = Eigen::VectorXd::Zero(n), Ga;
    // Phi always covers the whole period; G0 holds only without a fractional part and is replaced
    // below otherwise.
    exp_pair(A, B, T0, Phi, G0);
    if (theta > 0.0) {
        // The newer input acts during the last T0 - theta seconds. The older one acts during the
        // first theta seconds, and Phi_a carries its effect through the rest of the period.
        exp_pair(A, B, T0 - theta, Phi_a, G0);
        Eigen::MatrixXd Phi_t;
        exp_pair(A, B, theta, Phi_t, Ga);
        G1 = Phi_a * Ga;
    }

    // Faddeev-LeVerrier: det(zI - Phi) = z^n + c[n-1] z^(n-1) + ... and adj(zI - Phi) = sum M_k z^(n-k).
    std::vector<Eigen::MatrixXd> M(n + 1);
    std::vector<double> c(n + 1, 0.0);
    c[n] = 1.0;
    const Eigen::MatrixXd I = Eigen::MatrixXd::Identity(n, n);
    // M is indexed from 1 as in the formula; M[0] stays empty.
    M[1] = I;
    c[n - 1] = -(Phi * M[1]).trace();
    for (int k = 2; k <= n; ++k) {
        M[k] = Phi * M[k - 1] + c[n - k + 1] * I;
        // For Phi = diag(0.5, 0.2), c[1] = -0.7 and M[2] = diag(-0.2, -0.5), so c[0] = 0.2 / 2 =
        // 0.1, the determinant.
        c[n - k] = -(Phi * M[k]).trace() / k;
    }
    DiscreteModel m;
    m.a.resize(n);
    // c runs by ascending power of z, a by increasing delay, hence the reversal: the example above
    // gives a = {-0.7, 0.1}.
    for (int i = 1; i <= n; ++i) m.a[i - 1] = c[n - i];
    m.b.assign(static_cast<size_t>(d) + n + (theta > 0.0 ? 1 : 0), 0.0);
    for (int k = 1; k <= n; ++k) {
        // The term of M[k] is z^(n-k); divided by z^n it is a delay of k, plus d for the dead
        // time. The G1 part comes one sample later, so with n = 1 and d = 2 they fill b[2] and
        // b[3].
        m.b[d + k - 1] += (C * M[k] * G0).value();
        if (theta > 0.0) m.b[d + k] += (C * M[k] * G1).value();
    }
    return m;
}

// Only trailing exact zeros are dropped; leading zeros of b are delay and count against the order.
// For order 2, a = {-0.7, 0.1} and b = {0, 0.5} give {-0.7, 0, 0.1, 0.5}, while b = {0, 0, 0.5}
// gives nothing.
std::optional<std::vector<double>> interleaved(const DiscreteModel& m, int order) {
    size_t na = m.a.size(), nb = m.b.size();
    while (na > 0 && m.a[na - 1] == 0.0) --na;
    while (nb > 0 && m.b[nb - 1] == 0.0) --nb;
    if (na > static_cast<size_t>(order) || nb > static_cast<size_t>(order)) return std::nullopt;
    std::vector<double> t(2 * order, 0.0);
    for (size_t i = 0; i < na; ++i) t[2 * i] = m.a[i];
    for (size_t i = 0; i < nb; ++i) t[2 * i + 1] = m.b[i];
    return t;
}

Process::Process(const ProcessSettings& settings, double T0) {
    // Working copies that the changes below update in turn: a change sets only what it names and
    // keeps the rest from the changes before it.
    std::vector<double> a = settings.a, b = settings.b, num = settings.num, den = settings.den;
    double gain = settings.gain;
    // Builds a model from the working copies as they stand at the call. The key names the change
    // in error messages and is empty for the initial model.
    auto form = [&](const std::string& key) {
        DiscreteModel m;
        if (settings.kind == ProcessKind::Continuous) {
            try {
                m = zoh_discretise(num, den, settings.dead_time, T0);
            } catch (const ScenarioError& e) {
                throw ScenarioError(key.empty() ? e.what() : key + ": " + e.what());
            }
        } else {
            const std::string ka = key.empty() ? "process.a" : key + ".a";
            const std::string kb = key.empty() ? "process.b" : key + ".b";
            if (a.empty() || a.size() > 3) throw ScenarioError(ka + ": needs 1 to 3 coefficients a1 ...");
            if (b.empty() || b.size() > 3) throw ScenarioError(kb + ": needs 1 to 3 coefficients b1 ...");
            for (double v : a)
                if (!std::isfinite(v)) throw ScenarioError(ka + ": coefficients must be finite");
            for (double v : b)
                if (!std::isfinite(v)) throw ScenarioError(kb + ": coefficients must be finite");
            m.a = a;
            // The delay becomes leading zeros: delay 2 with b = {0.5} gives {0, 0, 0.5}, which
            // acts on u(k-3).
            m.b.assign(static_cast<size_t>(settings.delay), 0.0);
            m.b.insert(m.b.end(), b.begin(), b.end());
        }
        for (double& v : m.b) v *= gain;
        return m;
    };
    models_.push_back({0, form("")});
    // Applied in the order of their times; messages name each change by its place in the scenario.
    std::vector<size_t> order(settings.changes.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    // Stable, so changes at the same time apply in scenario order and the last one listed wins.
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t x, size_t y) { return settings.changes[x].at < settings.changes[y].at; });
    for (const size_t i : order) {
        const ProcessChange& c = settings.changes[i];
        if (c.a) a = *c.a;
        if (c.b) b = *c.b;
        if (c.num) num = *c.num;
        if (c.den) den = *c.den;
        if (c.gain) gain = *c.gain;
        // A change later than any run could reach must not wrap around to step 0.
        const double at_step = c.at / T0;
        // llround is undefined beyond the range of long long, so very late changes get a step that
        // is never reached. Others go to the nearest step (at 0.26 with T0 = 0.1, step 3),
        // negative ones to 0.
        const long long from = at_step >= 9.0e18 ? std::numeric_limits<long long>::max()
                                                 : std::max<long long>(0, std::llround(at_step));
        models_.push_back({from, form("process.change[" + std::to_string(i) + "]")});
    }
    // The histories are as long as the longest model needs, so a model that takes over mid-run
    // finds its past values already there.
    size_t na = 0, nb = 0;
    for (const Timed& t : models_) {
        na = std::max(na, t.model.a.size());
        nb = std::max(nb, t.model.b.size());
    }
    yh_.assign(na, 0.0);
    uh_.assign(nb, 0.0);
    while (current_ + 1 < models_.size() && models_[current_ + 1].from <= 0) ++current_;
    compute_output();
}

// y(k) needs only past values, since b[0] multiplies u(k-1). A model shorter than the histories
// reads just their front.
void Process::compute_output() {
    const DiscreteModel& m = models_[current_].model;
    double y = 0.0;
    for (size_t i = 0; i < m.a.size(); ++i) y -= m.a[i] * yh_[i];
    for (size_t j = 0; j < m.b.size(); ++j) y += m.b[j] * uh_[j];
    y_ = y;
}

// The order matters: y_ still holds y(k) when it enters the history, and compute_output() then
// overwrites it with y(k+1).
void Process::advance(double u) {
    // Shifting from the oldest end copies each value before it is overwritten.
    for (size_t i = yh_.size(); i-- > 1;) yh_[i] = yh_[i - 1];
    if (!yh_.empty()) yh_[0] = y_;
    for (size_t j = uh_.size(); j-- > 1;) uh_[j] = uh_[j - 1];
    if (!uh_.empty()) uh_[0] = u;
    ++k_;
    while (current_ + 1 < models_.size() && models_[current_ + 1].from <= k_) ++current_;
    // Runs after the model switch, so a change at step k already shapes y(k), computed from the
    // real past inputs and outputs.
    compute_output();
}

} // namespace selftune::sim
