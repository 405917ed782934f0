// The finite-settling family, designs for the three-polynomial law P u = r0 w - Q y: the dead-beat and
// one-step routines and what the four blocks share.
//
// Powers are formed by repeated multiplication (x^3 = (x x) x) and products are taken left to right.
#pragma once

#include "family_block.hpp"
#include "laws/laws_family.hpp"
#include "resultants.hpp"

namespace selftune {

namespace settle {

inline constexpr const char* kInputs2[] = {"a1", "b1", "a2", "b2"};
inline constexpr const char* kInputs3[] = {"a1", "b1", "a2", "b2", "a3", "b3"};
inline constexpr PortLayout kModel2{4, kInputs2};
inline constexpr PortLayout kModel3{6, kInputs3};

// Every finite-settling block is a synthesis block writing the set-point form of law_threepoly.
inline constexpr FamilyTraits kFamily{
    .family = Family::Settle, .options = kSynthesisOptions, .outputs = laws::kThreePolyLayout};

} // namespace settle

// Dead-beat, A P + B Q = 1. in: a1, b1, a2, b2; out: r0, q0, q1, 0, p1, 0.
void fset2_a_design(const double* in, double* out, Params p);
// Dead-beat, A P + B Q = 1. in: a1, b1, a2, b2, a3, b3; out: r0, q0, q1, q2, p1, p2.
void fset3_a_design(const double* in, double* out, Params p);
// One step, the numerator cancelled. in: a1, b1, a2, b2; out: r0, q0, q1, 0, p1, 0.
void fset2_b_design(const double* in, double* out, Params p);
// One step, the numerator cancelled. in: a1, b1, a2, b2, a3, b3; out: r0, q0, q1, q2, p1, p2.
void fset3_b_design(const double* in, double* out, Params p);

} // namespace selftune
