// One least-squares update with exponential forgetting as both hand-written loops make it, in the
// simulator's evaluation order: the estimate from the prediction error, then the whole square of
// P = (P - P phi phi' P / (lambda + phi' P phi)) / lambda.
#pragma once

namespace selftune::bench {

template <int M>
void rls_update(double (&P)[M][M], const double (&phi)[M], double (&theta)[M], double y, double lambda) {
    double Pphi[M];
    for (int i = 0; i < M; ++i) {
        double s = 0.0;
        for (int j = 0; j < M; ++j) s += P[i][j] * phi[j];
        Pphi[i] = s;
    }
    double r = 0.0;
    for (int i = 0; i < M; ++i) r += phi[i] * Pphi[i];
    double err = y;
    for (int i = 0; i < M; ++i) err -= phi[i] * theta[i];
    const double den = lambda + r;
    for (int i = 0; i < M; ++i) theta[i] += Pphi[i] / den * err;
    for (int i = 0; i < M; ++i)
        for (int j = 0; j < M; ++j) P[i][j] = (P[i][j] - Pphi[i] * Pphi[j] / den) / lambda;
}

} // namespace selftune::bench
