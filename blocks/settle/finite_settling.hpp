// Finite-settling designs for the three-polynomial law P u = r0 w - Q y: the dead-beat and one-step
// routines and the descriptor the four blocks share.
//
// Powers are formed by repeated multiplication (x^3 = (x x) x) and products are taken left to right.
#pragma once

#include "descriptor.hpp"

namespace selftune {

namespace settle {

inline constexpr const char* kInputs2[] = {"a1", "b1", "a2", "b2"};
inline constexpr const char* kInputs3[] = {"a1", "b1", "a2", "b2", "a3", "b3"};
inline constexpr const char* kOutputs[] = {"r0", "q0", "q1", "q2", "p1", "p2"};

constexpr BlockDescriptor block(const char* name, const char* summary, int order, PortForm form,
                                DesignFn design) {
    BlockDescriptor d{};
    d.name = name;
    d.family = Family::FS;
    d.summary = summary;
    d.input_width = order == 2 ? 4 : 6;
    d.output_width = 6;
    d.port_form = form;
    d.options = 0x80002u;
    d.input_names = order == 2 ? kInputs2 : kInputs3;
    d.output_names = kOutputs;
    d.design = design;
    return d;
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

// The resultants of A and B: the determinants of the dead-beat equations.
inline double resultant2(double a1, double b1, double a2, double b2) {
    return (b2 * b2 - (a1 * b1) * b2) + a2 * (b1 * b1);
}
// Delta3, the resultant of the third-order A and B; the terms are summed left to right in this order.
inline double resultant3(double a1, double b1, double a2, double b2, double a3, double b3) {
    const double a1_2 = a1 * a1, a2_2 = a2 * a2, a3_2 = a3 * a3;
    const double b1_2 = b1 * b1, b2_2 = b2 * b2, b3_2 = b3 * b3;
    const double b1_3 = b1_2 * b1, b2_3 = b2_2 * b2, b3_3 = b3_2 * b3;
    return b3_3 - a1 * b2 * b3_2 - 2.0 * a2 * b1 * b3_2 + a2 * b2_2 * b3 + 3.0 * a3 * b1 * b2 * b3 -
           a3 * b2_3 + a1_2 * b1 * b3_2 - a1 * a2 * b1 * b2 * b3 - 2.0 * a1 * a3 * b1_2 * b3 +
           a1 * a3 * b1 * b2_2 + a2_2 * b1_2 * b3 - a2 * a3 * b1_2 * b2 + a3_2 * b1_3;
}

} // namespace selftune
