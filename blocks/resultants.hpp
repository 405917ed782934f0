// The resultants of A and B (second and third order): zero exactly when A and B share a root, and the
// determinants (times B(1) where P holds the integrator) of the pole-placement and dead-beat equations.
#pragma once

namespace selftune {

// Delta2 = b2^2 - a1 b1 b2 + a2 b1^2.
inline double resultant2(double a1, double b1, double a2, double b2) {
    return (b2 * b2 - (a1 * b1) * b2) + a2 * (b1 * b1);
}

// Delta3; the terms are summed left to right in this order, powers formed by repeated products.
inline double resultant3(double a1, double b1, double a2, double b2, double a3, double b3) {
    const double a1_2 = a1 * a1, a2_2 = a2 * a2, a3_2 = a3 * a3;
    const double b1_2 = b1 * b1, b2_2 = b2 * b2, b3_2 = b3 * b3;
    const double b1_3 = b1_2 * b1, b2_3 = b2_2 * b2, b3_3 = b3_2 * b3;
    return b3_3 - a1 * b2 * b3_2 - 2.0 * a2 * b1 * b3_2 + a2 * b2_2 * b3 + 3.0 * a3 * b1 * b2 * b3 -
           a3 * b2_3 + a1_2 * b1 * b3_2 - a1 * a2 * b1 * b2 * b3 - 2.0 * a1 * a3 * b1_2 * b3 +
           a1 * a3 * b1 * b2_2 + a2_2 * b1_2 * b3 - a2 * a3 * b1_2 * b2 + a3_2 * b1_3;
}

} // namespace selftune
