// Ranges of values the library accepts, for programs that check their own input against them first.
#pragma once

namespace selftune {

// The sample periods a scenario (T0) and identification (its T0) accept, in seconds.
inline constexpr double sample_period_min = 1e-6, sample_period_max = 1e6;

} // namespace selftune
