// The shortest round-trip text of a double, byte for byte as std::to_chars(first, last, value) writes it,
// at a fraction of its cost: the text of every number in result.csv.
#pragma once

#include <cstddef>

namespace selftune::sim {

// The longest text write_shortest produces ("-2.2250738585072014e-308").
constexpr size_t kShortestMax = 24;

// Writes v at out (room for kShortestMax bytes: digits go out in words of eight, and a shorter text may
// leave some past its end) and returns the end of the text: the fewest
// significant digits that read back as v, in fixed or scientific form, whichever is shorter (fixed on a
// tie), the exponent signed and of at least two digits; "-0", "inf", "-inf", "nan" and "-nan" (the sign
// bit of a NaN kept).
char* write_shortest(char* out, double v);

} // namespace selftune::sim
