// The ultimate-gain PID family: the ultimate point of a second- or third-order model, the Ziegler–Nichols
// constants, and what every block of the family shares.
#pragma once

#include "family_block.hpp"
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
    static_assert(Order == 2 || Order == 3, "the ultimate point is defined for second- and third-order models");
    R(Order == 2 ? point2(in) : point3(in), out);
}

// The model, the sample period, and for the filtered-derivative blocks N behind it.
inline constexpr const char* kInputs2[] = {"a1", "b1", "a2", "b2", "T0", "N"};
inline constexpr const char* kInputs3[] = {"a1", "b1", "a2", "b2", "a3", "b3", "T0", "N"};
inline constexpr PortLayout kModel2{5, kInputs2};
inline constexpr PortLayout kModel2N{6, kInputs2};
inline constexpr PortLayout kModel3{7, kInputs3};
inline constexpr PortLayout kModel3N{8, kInputs3};

// Every block of the family is a synthesis block of the same option word; each declares its port form.
inline constexpr FamilyTraits kFamily{.family = Family::UltimatePid, .options = kSynthesisOptions};

} // namespace selftune::ultimate_pid
