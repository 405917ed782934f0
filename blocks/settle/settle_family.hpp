// Finite-settling designs for the three-polynomial law P u = r0 w - Q y: the dead-beat and one-step
// routines and the descriptor the four blocks share.
//
// Powers are formed by repeated multiplication (x^3 = (x x) x) and products are taken left to right.
#pragma once

#include "descriptor.hpp"
#include "resultants.hpp"

namespace selftune {

namespace settle {

inline constexpr const char* kInputs2[] = {"a1", "b1", "a2", "b2"};
inline constexpr const char* kInputs3[] = {"a1", "b1", "a2", "b2", "a3", "b3"};
inline constexpr const char* kOutputs[] = {"r0", "q0", "q1", "q2", "p1", "p2"};

constexpr BlockDescriptor block(const char* name, const char* summary, int order, PortForm form,
                                DesignFn design) {
    return synthesis_block(name, Family::FS, summary, order == 2 ? 4 : 6, 6, form, 0x80002u,
                           order == 2 ? kInputs2 : kInputs3, kOutputs, design);
}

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
