// The ultimate-gain PID family: the ultimate point of a second- or third-order model, the Ziegler–Nichols
// constants, and the descriptor every block of the family is declared with.
#pragma once

#include "descriptor.hpp"
#include "laws/laws_family.hpp"
#include "ultimate_point.hpp"

namespace selftune::ultimate_pid {

// Ku and Tu of the model on the input port, with the sample period and the tuning inputs behind it.
struct Point {
    double Ku;
    double Tu;
    double T0;
    const double* tuning; // elements after T0 (N of the filtered-derivative blocks)
};

// Input [a1, b1, a2, b2, T0, ...].
inline Point point2(const double* in) {
    Point p{0.0, 0.0, in[4], in + 5};
    ultimate_point2({in[0], in[1], in[2], in[3]}, in[4], &p.Ku, &p.Tu);
    return p;
}
// Input [a1, b1, a2, b2, a3, b3, T0, ...].
inline Point point3(const double* in) {
    Point p{0.0, 0.0, in[6], in + 7};
    ultimate_point3({in[0], in[1], in[2], in[3], in[4], in[5]}, in[6], &p.Ku, &p.Tu);
    return p;
}

// Ziegler–Nichols ultimate-gain PID constants.
inline constexpr double kZnKp = 0.6;
inline constexpr double kZnTi = 0.5;
inline constexpr double kZnTd = 0.125;

using Rule = void (*)(const Point& pt, double* out);

// The design routine of a block: the ultimate point of its model order, then its rule.
template <int Order, Rule R>
void design(const double* in, double* out, Params) {
    R(Order == 2 ? point2(in) : point3(in), out);
}

inline constexpr const char* kInputs2[] = {"a1", "b1", "a2", "b2", "T0", "N"};
inline constexpr const char* kInputs3[] = {"a1", "b1", "a2", "b2", "a3", "b3", "T0", "N"};

// What a block of the family declares: its name and rule, the law layout it writes, its port form, and
// the tuning inputs after T0 (1 for N, else 0).
struct Variant {
    const char* name;
    const char* summary;
    PortLayout outputs;
    PortForm ports;
    int tuning_inputs = 0;
    std::span<const TuningDefault> defaults = {};
};

template <int Order, Rule R>
constexpr BlockDescriptor block(const Variant& v) {
    static_assert(Order == 2 || Order == 3, "the ultimate point is defined for second- and third-order models");
    return BlockDescriptor{
        .name = v.name,
        .family = Family::UltimatePid,
        .summary = v.summary,
        .input_width = (Order == 2 ? 5 : 7) + v.tuning_inputs,
        .output_width = v.outputs.width,
        .port_form = v.ports,
        .options = kSynthesisOptions,
        .input_names = Order == 2 ? kInputs2 : kInputs3,
        .output_names = v.outputs.names,
        .design = &design<Order, R>,
        .tuning_defaults = v.defaults,
    };
}

} // namespace selftune::ultimate_pid
