// The finite-settling family, designs for the three-polynomial law P u = r0 w - Q y: the dead-beat and
// one-step routines and the descriptor the four blocks share.
//
// Powers are formed by repeated multiplication (x^3 = (x x) x) and products are taken left to right.
#pragma once

#include "descriptor.hpp"
#include "laws/laws_family.hpp"
#include "resultants.hpp"

namespace selftune {

namespace settle {

inline constexpr const char* kInputs2[] = {"a1", "b1", "a2", "b2"};
inline constexpr const char* kInputs3[] = {"a1", "b1", "a2", "b2", "a3", "b3"};

// What a finite-settling block declares; every one writes the set-point form of law_threepoly.
struct Design {
    const char* name;
    const char* summary;
    int order; // of the model: 2 or 3
    PortForm ports;
    DesignFn design;
};

constexpr BlockDescriptor block(const Design& b) {
    return BlockDescriptor{
        .name = b.name,
        .family = Family::Settle,
        .summary = b.summary,
        .input_width = b.order == 2 ? 4 : 6,
        .output_width = laws::kThreePolyLayout.width,
        .port_form = b.ports,
        .options = kSynthesisOptions,
        .input_names = b.order == 2 ? kInputs2 : kInputs3,
        .output_names = laws::kThreePolyLayout.names,
        .design = b.design,
    };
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
