// What the test files share: bit-exact comparison of doubles, uniform draws from a test's own seeded
// engine, polynomials in z^-1 for design identities, and blocks run through their plug-ins and the host,
// one step at a time.
#pragma once

#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "block.hpp"
#include "registry.hpp"

namespace selftune::test {

// Bit for bit: the same sign of zero, the same NaN. The host must hand on exactly what the design computes.
inline bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }
inline bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

// One draw from [lo, hi). Every test seeds an engine of its own, so a test draws the same values whether
// it runs alone (as CTest runs it) or after the other tests of its file.
template <class Engine>
double uniform(Engine& rng, double lo, double hi) {
    return std::uniform_real_distribution<double>(lo, hi)(rng);
}

// A folder of the test's own in the system's temporary folder, removed with everything in it at the end.
struct TempDir {
    std::string path;
    explicit TempDir(const std::string& prefix = "selftune-test") {
        std::string t = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
        if (!::mkdtemp(t.data())) throw std::runtime_error("cannot make a temporary folder from " + t);
        path = t;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
};

using Poly = std::vector<double>; // element i is the coefficient of z^-i

inline Poly poly_mul(const Poly& a, const Poly& b) {
    Poly c(a.size() + b.size() - 1, 0.0);
    for (size_t i = 0; i < a.size(); ++i)
        for (size_t j = 0; j < b.size(); ++j) c[i + j] += a[i] * b[j];
    return c;
}

inline Poly poly_add(Poly a, const Poly& b) {
    if (a.size() < b.size()) a.resize(b.size(), 0.0);
    for (size_t i = 0; i < b.size(); ++i) a[i] += b[i];
    return a;
}

// Largest coefficient difference, the shorter polynomial padded with zeros.
inline double poly_distance(Poly a, Poly b) {
    const size_t n = std::max(a.size(), b.size());
    a.resize(n, 0.0);
    b.resize(n, 0.0);
    double d = 0.0;
    for (size_t i = 0; i < n; ++i) d = std::max(d, std::fabs(a[i] - b[i]));
    return d;
}

// The process and estimator tables of a loop whose estimator is frozen at the true second-order model
// A = 1 - 1.5 z^-1 + 0.56 z^-2, B = 0.05 z^-1 + 0.04 z^-2, so that every design sees the process exactly
// from the first step. It follows a scenario's top-level keys.
inline constexpr const char* kFrozenTrue2Tables = R"(
[process]
a = [-1.5, 0.56]
b = [0.05, 0.04]
[estimator]
theta0 = "true"
frozen = true
)";

// The design routine of a block without dialog parameters, straight from the registry (the source its
// plug-in is built from), on an output vector pre-filled with a value no design writes.
inline std::vector<double> design(const std::string& name, const std::vector<double>& in) {
    const BlockDescriptor* d = find_block(name);
    if (!d || !d->design || d->num_params != 0) throw std::logic_error(name + ": no parameterless design routine");
    if (static_cast<int>(in.size()) != d->input_width) throw std::logic_error(name + ": wrong number of test inputs");
    std::vector<double> out(static_cast<size_t>(d->output_width), -12345.0);
    d->design(in.data(), out.data(), nullptr);
    return out;
}

// A block loaded, sized with `params`, negotiated, its sample times taken and its initial conditions set:
// ready for its first step.
inline Block started(const std::string& name, std::vector<ParamValue> params = {}) {
    Block b(name, std::move(params));
    b.negotiate();
    b.start();
    b.initialize();
    return b;
}

// One step of a law: the inputs in, the output out, then (unless told not to) the update.
inline double step(Block& b, const std::vector<double>& in, bool update = true) {
    if (in.size() != b.input().size()) throw HostError(b.info().name + ": wrong number of test inputs");
    std::copy(in.begin(), in.end(), b.input().begin());
    b.outputs();
    const double u = b.output()[0];
    if (update) b.update();
    return u;
}

// One step of a synthesis block on a fresh instance: its output vector for `in`.
inline std::vector<double> run_block(const std::string& name, const std::vector<double>& in,
                                     std::vector<ParamValue> params = {}) {
    Block b = started(name, std::move(params));
    if (in.size() != b.input().size()) throw HostError(name + ": wrong number of test inputs");
    std::copy(in.begin(), in.end(), b.input().begin());
    b.outputs();
    return {b.output().begin(), b.output().end()};
}

} // namespace selftune::test
