// Ultimate gain and ultimate period of a second- or third-order discrete model under proportional feedback.
#pragma once

namespace selftune {

// The model B/A with A = 1 + a1 z^-1 + a2 z^-2 [+ a3 z^-3] and B = b1 z^-1 + b2 z^-2 [+ b3 z^-3], its
// coefficients in the interleaved order of every block's input port.
struct Model2 {
    double a1, b1, a2, b2;
};
struct Model3 {
    double a1, b1, a2, b2, a3, b3;
};

// Status: 0 when Ku and Tu come from a candidate, 1 when they are the fallback Ku = 1, Tu = 2*T0.
// Ku and Tu are written on every path.
int ultimate_point2(const Model2& m, double T0, double* Ku, double* Tu);
int ultimate_point3(const Model3& m, double T0, double* Ku, double* Tu);

} // namespace selftune
