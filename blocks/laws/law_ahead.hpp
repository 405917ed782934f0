// law_ahead: the degrees that size it, its output and update, and the coefficient layouts of the
// synthesis blocks that feed it.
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

namespace laws {

// The coefficient part of law_ahead's input for degrees nR, nQ, nP: r0..r_nR, q0..q_nQ, p0..p_nP.
// Each synthesis block that feeds law_ahead writes one of these.
inline constexpr const char* kAheadR1Q1P1Names[] = {"r0", "r1", "q0", "q1", "p0", "p1"};
inline constexpr const char* kAheadR1Q2P2Names[] = {"r0", "r1", "q0", "q1", "q2", "p0", "p1", "p2"};
inline constexpr const char* kAheadR0Q2P2Names[] = {"r0", "q0", "q1", "q2", "p0", "p1", "p2"};
inline constexpr const char* kAheadR0Q3P3Names[] = {"r0", "q0", "q1", "q2", "q3", "p0", "p1", "p2", "p3"};
inline constexpr PortLayout kAheadR1Q1P1{6, kAheadR1Q1P1Names}; // pole2_r, pole2_s
inline constexpr PortLayout kAheadR1Q2P2{8, kAheadR1Q2P2Names}; // pole3_r
inline constexpr PortLayout kAheadR0Q2P2{7, kAheadR0Q2P2Names}; // pole2_dual
inline constexpr PortLayout kAheadR0Q3P3{9, kAheadR0Q3P3Names}; // pole3_dual

// Whether `name` is the coefficient `letter` followed by `index` (below 10).
constexpr bool names_coefficient(const char* name, char letter, int index) {
    return name[0] == letter && name[1] == static_cast<char>('0' + index) && name[2] == '\0';
}

// Whether a layout is exactly the coefficient part of law_ahead's input for the degrees d.
constexpr bool is_ahead_layout(PortLayout layout, AheadDegrees d) {
    if (layout.width != d.nR + d.nQ + d.nP + 3) return false;
    int k = 0;
    for (int i = 0; i <= d.nR; ++i)
        if (!names_coefficient(layout.names[k++], 'r', i)) return false;
    for (int i = 0; i <= d.nQ; ++i)
        if (!names_coefficient(layout.names[k++], 'q', i)) return false;
    for (int i = 0; i <= d.nP; ++i)
        if (!names_coefficient(layout.names[k++], 'p', i)) return false;
    return true;
}
static_assert(is_ahead_layout(kAheadR1Q1P1, {1, 1, 1}));
static_assert(is_ahead_layout(kAheadR1Q2P2, {1, 2, 2}));
static_assert(is_ahead_layout(kAheadR0Q2P2, {0, 2, 2}));
static_assert(is_ahead_layout(kAheadR0Q3P3, {0, 3, 3}));

} // namespace laws

double law_ahead_output(const double* in, const double* x, Params p);
void law_ahead_update(const double* in, double* x, Params p);

} // namespace selftune
