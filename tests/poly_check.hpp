// Test helpers for design identities: polynomials in z^-1 and one step of a synthesis block through its plug-in.
#pragma once

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "block.hpp"

namespace selftune::test {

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

// One step of a synthesis block through its plug-in and the host.
inline std::vector<double> run_block(const std::string& name, const std::vector<double>& in) {
    Block b(name, {});
    b.negotiate();
    b.start();
    b.initialize();
    if (in.size() != b.input().size()) throw HostError(name + ": wrong number of test inputs");
    std::copy(in.begin(), in.end(), b.input().begin());
    b.outputs();
    return {b.output().begin(), b.output().end()};
}

} // namespace selftune::test
