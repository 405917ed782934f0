// law_ahead: the degrees that size it and its output and update, for the tests.
#pragma once

#include "descriptor.hpp"

namespace selftune {

// Degrees of R, Q and P: the truncated dialog parameters 1 to 3.
struct AheadDegrees {
    int nR;
    int nQ;
    int nP;
};

// Largest degree accepted for each polynomial; keeps every width far inside an int.
inline constexpr int kAheadMaxDegree = 1 << 16;

AheadDegrees law_ahead_degrees(Params p);
double law_ahead_output(const double* in, const double* x, Params p);
void law_ahead_update(const double* in, double* x, Params p);

} // namespace selftune
