// Estimator settings for the tests that drive the estimator directly: the figures a case varies, every
// option off (no offset, no dead zone, no information floor), P carried as itself unless ud.
#pragma once

#include "scenario/scenario.hpp"

namespace selftune::test {

inline sim::EstimatorSettings estimator(double forgetting, bool directional, double p0, double trace_max,
                                        bool ud = false) {
    sim::EstimatorSettings s{};
    s.forgetting = forgetting;
    s.directional = directional;
    s.p0 = p0;
    s.trace_max = trace_max;
    s.method = ud ? "ud" : "rls";
    return s;
}

} // namespace selftune::test
