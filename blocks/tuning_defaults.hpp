// Tuning defaults that blocks of several families share: each names the input it sets, so a block takes
// the ones whose inputs it has.
#pragma once

#include "descriptor.hpp"

namespace selftune::tuning {

// Damping 0.7 at the natural frequency 0.2/T0 rad/s: the dominant poles at exp(-0.14 +- 0.14j) per
// sample, about 25 samples to settle.
inline constexpr TuningDefault kDamping[] = {
    {.name = "xi", .value = 0.7},
    {.name = "omega", .value = 0.2, .per_sample_period = true},
};

// The closed-loop pole pair 0.8 +- 0.1j in the z-plane.
inline constexpr TuningDefault kPosition[] = {
    {.name = "alpha", .value = 0.8},
    {.name = "beta", .value = 0.1},
};

// The derivative filter a tenth of TD.
inline constexpr TuningDefault kFilter[] = {{.name = "N", .value = 10.0}};

} // namespace selftune::tuning
