// Ultimate gain and ultimate period of a second- or third-order discrete model under proportional feedback.
#pragma once

namespace selftune {

// Status: 0 when Ku and Tu come from a candidate, 1 when they are the fallback Ku = 1, Tu = 2*T0.
// Ku and Tu are written on every path.
int ultimate_point2(double b1, double b2, double a1, double a2, double T0, double* Ku, double* Tu);
int ultimate_point3(double b1, double b2, double b3, double a1, double a2, double a3, double T0,
                    double* Ku, double* Tu);

} // namespace selftune
