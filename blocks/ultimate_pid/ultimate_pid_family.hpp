// Shared frame of the ultimate-gain PID blocks: the ultimate point of a second- or third-order model,
// the Ziegler–Nichols constants, and the descriptor every block of the family is declared with.
#pragma once

#include "descriptor.hpp"
#include "ultimate_point.hpp"

namespace selftune::ug {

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
    ultimate_point2(in[1], in[3], in[0], in[2], in[4], &p.Ku, &p.Tu);
    return p;
}
// Input [a1, b1, a2, b2, a3, b3, T0, ...].
inline Point point3(const double* in) {
    Point p{0.0, 0.0, in[6], in + 7};
    ultimate_point3(in[1], in[3], in[5], in[0], in[2], in[4], in[6], &p.Ku, &p.Tu);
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

// Output layouts, each matching the coefficient inputs of one control law.
inline constexpr const char* kErrorForm[] = {"q0", "q1", "q2", "p1", "p2"};
inline constexpr const char* kSetpointForm[] = {"r0", "q0", "q1", "q2", "p1", "p2"};
inline constexpr const char* kFourPointForm[] = {"q0", "q1", "q2", "q3", "q4"};
inline constexpr const char* kParameterForm[] = {"KP", "TI", "TD"};

struct Layout {
    int width;
    const char* const* names;
};
inline constexpr Layout kError{5, kErrorForm};
inline constexpr Layout kSetpoint{6, kSetpointForm};
inline constexpr Layout kFourPoint{5, kFourPointForm};
inline constexpr Layout kParameter{3, kParameterForm};

// tuning_inputs: number of inputs after T0 (1 for N, else 0).
template <int Order, Rule R>
constexpr BlockDescriptor block(const char* name, const char* summary, Layout out, PortForm form,
                                int tuning_inputs = 0) {
    return synthesis_block(name, Family::UG, summary, (Order == 2 ? 5 : 7) + tuning_inputs, out.width, form, 0x80002u,
                           Order == 2 ? kInputs2 : kInputs3, out.names, &design<Order, R>);
}

} // namespace selftune::ug
