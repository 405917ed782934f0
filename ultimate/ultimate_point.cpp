// The ultimate point: the gain at which the proportional loop reaches the stability boundary, either by
// a complex pole pair on the unit circle or by a real pole at z = -1, chosen by a fixed ladder.
#include "ultimate_point.hpp"

#include <cmath>

namespace selftune {
namespace {

// Every window test is written as "inside the window", so that a NaN fails it.
bool in_half_open(double v) { return v >= -1.0 && v < 1.0; }
bool in_closed(double v) { return v >= -1.0 && v <= 1.0; }

double complex_period(double c, double T0) { return (std::acos(-1.0) * T0) * 2.0 / std::acos(c); }

} // namespace

int ultimate_point2(const Model2& m, double T0, double* Ku, double* Tu) {
    const double a1 = m.a1, b1 = m.b1, a2 = m.a2, b2 = m.b2;
    // Complex pair on the unit circle: a2 + K*b2 = 1 and c = cos(w*T0) = -(a1 + K*b1)/2.
    double Kc = 0.0;
    double c = 0.0;
    if (b2 != 0.0) {
        const double K = (1.0 - a2) / b2;
        c = (K * b1 + a1) * (-0.5);
        Kc = in_half_open(c) ? K : 0.0;
    }
    // Real pole at z = -1; v is the other closed-loop pole at that gain.
    double Kr = 0.0;
    if (b1 != b2) {
        const double K = ((1.0 - a1) + a2) / (b1 - b2);
        const double v = -((K * b1 + a1) - 1.0);
        Kr = in_closed(v) ? K : 0.0;
    }
    if (Kc > 0.0 || (Kc < 0.0 && !(Kr > 0.0))) {
        *Ku = Kc;
        *Tu = complex_period(c, T0);
        return 0;
    }
    if (Kr != 0.0) {
        *Ku = Kr;
        *Tu = 2.0 * T0;
        return 0;
    }
    *Ku = 1.0;
    *Tu = 2.0 * T0;
    return 1;
}

int ultimate_point3(const Model3& m, double T0, double* Ku, double* Tu) {
    const double a1 = m.a1, b1 = m.b1, a2 = m.a2, b2 = m.b2, a3 = m.a3, b3 = m.b3;
    // Complex pair e^(+-j*theta) with third pole r = -alpha3: alpha2 = 1 + alpha1*alpha3 - alpha3^2,
    // a quadratic qa*K^2 + qb*K + qc = 0 in the gain.
    const double qa = b3 * (b1 - b3);
    const double qb = a3 * (b1 - 2.0 * b3) + a1 * b3 - b2;
    const double qc = a3 * (a1 - a3) - a2 + 1.0;
    double K[2] = {0.0, 0.0};
    if (qa == 0.0) {
        if (qb != 0.0) K[0] = -(qc / qb);
    } else {
        const double D = qb * qb - qc * qa * 4.0;
        if (D >= 0.0) {
            const double s = std::sqrt(D);
            K[0] = (s - qb) / (qa + qa);
            K[1] = (-qb - s) / (qa + qa);
        }
    }
    double c[2] = {0.0, 0.0};
    for (int i = 0; i < 2; ++i) {
        const double t = b3 * K[i] + a3;
        if (!in_half_open(t)) {
            K[i] = 0.0;
            continue;
        }
        c[i] = -0.5 * (K[i] * (b1 - b3) + (a1 - a3));
        if (!in_half_open(c[i])) K[i] = 0.0;
    }
    // Real pole at z = -1; the quotient z^2 + p*z + q holds the two other poles.
    double Kr = 0.0;
    const double den = (b2 - b1) - b3;
    if (den != 0.0) {
        Kr = (((a1 - 1.0) - a2) + a3) / den;
        const double p = (b2 - b3) * Kr + (a2 - a3);
        const double q = b3 * Kr + a3;
        const double disc = p * p - 4.0 * q;
        if (disc >= 0.0) {
            const double s = std::sqrt(disc);
            const double r1 = (s - p) * 0.5;
            const double r2 = (-p - s) * 0.5;
            if (!(in_half_open(r1) && in_half_open(r2))) Kr = 0.0;
        } else {
            Kr = 0.0; // complex remaining pair, or a NaN discriminant
        }
    }
    for (int i = 0; i < 2; ++i) {
        if (K[i] > 0.0) {
            *Ku = K[i];
            *Tu = complex_period(c[i], T0);
            return 0;
        }
    }
    if (Kr > 0.0) {
        *Ku = Kr;
        *Tu = 2.0 * T0;
        return 0;
    }
    for (int i = 0; i < 2; ++i) {
        if (K[i] < 0.0) {
            *Ku = K[i];
            *Tu = complex_period(c[i], T0);
            return 0;
        }
    }
    if (Kr != 0.0) {
        *Ku = Kr;
        *Tu = 2.0 * T0;
        return 0;
    }
    *Ku = 1.0;
    *Tu = 2.0 * T0;
    return 1;
}

} // namespace selftune
