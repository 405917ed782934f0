// The process: exact zero-order-hold sampling by the matrix exponential, and the difference equation it gives.
#include "loop/process.hpp"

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
    const Eigen::Index n = A.rows();
    Eigen::MatrixXd M = Eigen::MatrixXd::Zero(n + 1, n + 1);
    M.topLeftCorner(n, n) = A * t;
    M.topRightCorner(n, 1) = B * t;
    const Eigen::MatrixXd E = M.exp();
    Phi = E.topLeftCorner(n, n);
    Gam = E.topRightCorner(n, 1);
}

// The continuous process in controllable canonical form (den made monic), with its dead time split into
// whole samples d and a fraction theta: over one period the input is u(k-d-1) for theta seconds, then
// u(k-d), so x(k+1) = Phi x(k) + G0 u(k-d) + G1 u(k-d-1).
struct Realisation {
    int n = 0;
    Eigen::MatrixXd A;
    Eigen::VectorXd B;
    Eigen::RowVectorXd C;
    long long d = 0;
    double theta = 0.0;
};

Realisation realise(const std::vector<double>& num_in, const std::vector<double>& den_in, double dead_time,
                    double T0) {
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

    Realisation r;
    r.n = n;
    const double lead = den[0];
    r.A = Eigen::MatrixXd::Zero(n, n);
    for (int i = 0; i + 1 < n; ++i) r.A(i, i + 1) = 1.0;
    for (int j = 0; j < n; ++j) r.A(n - 1, j) = -den[n - j] / lead;
    r.B = Eigen::VectorXd::Zero(n);
    r.B(n - 1) = 1.0;
    r.C = Eigen::RowVectorXd::Zero(n);
    for (size_t i = 0; i < num.size(); ++i) r.C(static_cast<Eigen::Index>(i)) = num[num.size() - 1 - i] / lead;

    r.d = static_cast<long long>(std::floor(dead_time / T0));
    r.theta = dead_time - static_cast<double>(r.d) * T0;
    if (r.theta < 1e-12 * T0) r.theta = 0.0;
    if (r.theta > T0 * (1.0 - 1e-12)) {
        r.theta = 0.0;
        ++r.d;
    }
    return r;
}

// The output at t = k T0 + j T0/N (j = 1 .. N-1) as a linear function of what the difference equation
// holds at step k: h = [y(k) .. y(k-n+1), u(k) .. u(k-n-d)], u(k) the input held over the interval. The
// state x(k) is recovered from the last n outputs and the inputs between them (Phi is invertible, so it is
// unique when (A, C) is observable), then moved on through the fraction of the interval. Row N is the
// prediction of y(k+1) and must reproduce the difference equation (-a, b); when it does not (a model whose
// state the samples do not determine, or lost precision), no rows are returned.
std::vector<std::vector<double>> between_rows(const Realisation& r, double gain, const DiscreteModel& m, double T0,
                                              int N) {
    const int n = r.n;
    const long long L = n + r.d;
    const Eigen::Index H = n + L + 1;
    const Eigen::Index Z = n + H; // [x(k-n+1); h]
    auto y_at = [&](int i) { return n + i; };                                 // y(k-i)
    auto u_at = [&](long long mm) { return static_cast<Eigen::Index>(n + n + mm); }; // u(k-mm)
    const Eigen::RowVectorXd C = r.C * gain;
    Eigen::MatrixXd Phi, Phi_a, Phi_t;
    Eigen::VectorXd G0, G1 = Eigen::VectorXd::Zero(n), Ga;
    exp_pair(r.A, r.B, T0, Phi, G0);
    if (r.theta > 0.0) {
        exp_pair(r.A, r.B, T0 - r.theta, Phi_a, G0);
        exp_pair(r.A, r.B, r.theta, Phi_t, Ga);
        G1 = Phi_a * Ga;
    }
    // States as linear maps of z; S starts as x(k-n+1).
    Eigen::MatrixXd S = Eigen::MatrixXd::Zero(n, Z);
    S.leftCols(n) = Eigen::MatrixXd::Identity(n, n);
    Eigen::MatrixXd O(n, n), R(n, H);
    for (int i = 0; i < n; ++i) {
        // S is x(k-n+1+i); its output is y(k-n+1+i).
        const Eigen::RowVectorXd cs = C * S;
        O.row(i) = cs.leftCols(n);
        R.row(i) = -cs.rightCols(H);
        R(i, y_at(n - 1 - i) - n) += 1.0;
        if (i + 1 < n) {
            // x(j+1) = Phi x(j) + G0 u(j-d) + G1 u(j-d-1), j = k-n+1+i.
            Eigen::MatrixXd next = Phi * S;
            const long long mm = n - 1 - i + r.d; // u(j-d) = u(k-mm)
            next.col(u_at(mm)) += G0;
            next.col(u_at(mm + 1)) += G1;
            S = next;
        }
    }
    const Eigen::FullPivLU<Eigen::MatrixXd> lu(O);
    if (lu.rank() < n) return {};
    const Eigen::MatrixXd x0 = lu.solve(R);                                // x(k-n+1) = x0 h
    const Eigen::MatrixXd xk = S.leftCols(n) * x0 + S.rightCols(H);        // x(k) = xk h
    std::vector<std::vector<double>> rows;
    for (int j = 1; j <= N; ++j) {
        const double tau = T0 * j / N;
        Eigen::MatrixXd P, Pb;
        Eigen::VectorXd g, gb;
        Eigen::MatrixXd x;
        if (r.theta > 0.0 && tau <= r.theta) {
            exp_pair(r.A, r.B, tau, P, g);
            x = P * xk;
            x.col(u_at(r.d + 1) - n) += g;
        } else if (r.theta > 0.0) {
            exp_pair(r.A, r.B, r.theta, Pb, gb);
            exp_pair(r.A, r.B, tau - r.theta, P, g);
            x = P * (Pb * xk);
            x.col(u_at(r.d + 1) - n) += P * gb;
            x.col(u_at(r.d) - n) += g;
        } else {
            exp_pair(r.A, r.B, tau, P, g);
            x = P * xk;
            x.col(u_at(r.d) - n) += g;
        }
        const Eigen::RowVectorXd row = C * x;
        rows.emplace_back(row.data(), row.data() + row.size());
    }
    // The prediction of y(k+1) against the difference equation.
    std::vector<double> expected(static_cast<size_t>(H), 0.0);
    for (size_t i = 0; i < m.a.size() && i < static_cast<size_t>(n); ++i) expected[i] = -m.a[i];
    for (size_t j = 0; j < m.b.size() && static_cast<long long>(j) <= L; ++j)
        expected[static_cast<size_t>(n) + j] = m.b[j];
    double scale = 1.0, diff = 0.0;
    for (size_t i = 0; i < expected.size(); ++i) {
        scale += std::fabs(expected[i]);
        diff = std::max(diff, std::fabs(rows.back()[i] - expected[i]));
        if (!std::isfinite(rows.back()[i])) return {};
    }
    if (!(diff <= 1e-7 * scale)) return {};
    rows.pop_back();
    return rows;
}

} // namespace

DiscreteModel zoh_discretise(const std::vector<double>& num_in, const std::vector<double>& den_in, double dead_time,
                             double T0) {
    const Realisation r = realise(num_in, den_in, dead_time, T0);
    const int n = r.n;
    const Eigen::MatrixXd& A = r.A;
    const Eigen::VectorXd& B = r.B;
    const Eigen::RowVectorXd& C = r.C;
    const long long d = r.d;
    const double theta = r.theta;
    Eigen::MatrixXd Phi, Phi_a;
    Eigen::VectorXd G0, G1 = Eigen::VectorXd::Zero(n), Ga;
    exp_pair(A, B, T0, Phi, G0);
    if (theta > 0.0) {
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
    M[1] = I;
    c[n - 1] = -(Phi * M[1]).trace();
    for (int k = 2; k <= n; ++k) {
        M[k] = Phi * M[k - 1] + c[n - k + 1] * I;
        c[n - k] = -(Phi * M[k]).trace() / k;
    }
    DiscreteModel m;
    m.a.resize(n);
    for (int i = 1; i <= n; ++i) m.a[i - 1] = c[n - i];
    m.b.assign(static_cast<size_t>(d) + n + (theta > 0.0 ? 1 : 0), 0.0);
    for (int k = 1; k <= n; ++k) {
        m.b[d + k - 1] += (C * M[k] * G0).value();
        if (theta > 0.0) m.b[d + k] += (C * M[k] * G1).value();
    }
    return m;
}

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

Process::Process(const ProcessSettings& settings, double T0) : T0_(T0), dead_time_(settings.dead_time) {
    if (settings.kind == ProcessKind::Fmu) {
        if (!settings.fmu_plant) throw ScenarioError("process.fmu: the FMU was not opened with the scenario");
        models_.push_back(Timed{0, {}, {}, {}, {}, 1.0});
        next_change_ = std::numeric_limits<long long>::max();
        plant_ = settings.fmu_plant->instantiate(settings, T0);
        y_ = plant_->output();
        return;
    }
    std::vector<double> a = settings.a, b = settings.b, num = settings.num, den = settings.den;
    double gain = settings.gain;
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
            m.b.assign(static_cast<size_t>(settings.delay), 0.0);
            m.b.insert(m.b.end(), b.begin(), b.end());
        }
        for (double& v : m.b) v *= gain;
        return m;
    };
    auto timed = [&](long long from, const std::string& key) {
        Timed t{from, form(key), {}, {}, {}, gain};
        if (settings.kind == ProcessKind::Continuous) {
            t.num = num;
            t.den = den;
        }
        return t;
    };
    models_.push_back(timed(0, ""));
    // Applied in the order of their times; messages name each change by its place in the scenario.
    std::vector<size_t> order(settings.changes.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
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
        const long long from = at_step >= 9.0e18 ? std::numeric_limits<long long>::max()
                                                 : std::max<long long>(0, std::llround(at_step));
        models_.push_back(timed(from, "process.change[" + std::to_string(i) + "]"));
    }
    size_t na = 0, nb = 0;
    for (const Timed& t : models_) {
        na = std::max(na, t.model.a.size());
        nb = std::max(nb, t.model.b.size());
    }
    ny_ = na;
    nu_ = nb;
    yh_.assign(2 * na, 0.0);
    uh_.assign(2 * nb, 0.0);
    enter_model();
    compute_output();
}

void Process::advance_plant(double u) {
    plant_->advance(u);
    y_ = plant_->output();
    ++k_;
}

const std::string& Process::plant_failure() const {
    static const std::string none;
    return plant_ ? plant_->failure() : none;
}

void Process::enter_model() {
    while (current_ + 1 < models_.size() && models_[current_ + 1].from <= k_) ++current_;
    next_change_ = current_ + 1 < models_.size() ? models_[current_ + 1].from : std::numeric_limits<long long>::max();
    const DiscreteModel& m = models_[current_].model;
    a_ = m.a.data();
    b_ = m.b.data();
    na_ = m.a.size();
    nb_ = m.b.size();
}

} // namespace selftune::sim

namespace selftune::sim {

bool Process::enable_between(int n) {
    between_n_ = 0;
    bool any = false;
    for (Timed& t : models_) {
        t.between.clear();
        if (t.den.empty() || n < 2) continue;
        t.between = between_rows(realise(t.num, t.den, dead_time_, T0_), t.gain, t.model, T0_, n);
        any = any || !t.between.empty();
    }
    if (any) between_n_ = n;
    return any;
}

void Process::between(double u, std::span<double> out) const {
    const Timed& t = models_[current_];
    if (out.empty()) return;
    out[0] = y_;
    if (t.between.empty()) {
        for (size_t j = 1; j < out.size(); ++j) out[j] = NAN;
        return;
    }
    // h = [y(k), y(k-1) .., u(k), u(k-1) ..]: the current output, the past outputs, u, the past inputs.
    const size_t width = t.between.front().size();
    const size_t ny = t.model.a.size();
    const double* yh = yh_.data() + ypos_;
    const double* uh = uh_.data() + upos_;
    for (size_t j = 1; j < out.size() && j <= t.between.size(); ++j) {
        const std::vector<double>& row = t.between[j - 1];
        double v = row[0] * y_;
        for (size_t i = 1; i < ny; ++i) v += row[i] * yh[i - 1];
        v += row[ny] * u;
        for (size_t i = ny + 1; i < width; ++i) v += row[i] * uh[i - ny - 1];
        out[j] = v;
    }
}

} // namespace selftune::sim
