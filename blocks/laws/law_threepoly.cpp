// law_threepoly: the two-degree-of-freedom law P u = r0 w - Q y of second order.
#include "laws_family.hpp"

namespace selftune {

// in: w, y, r0, q0, q1, q2, p1, p2, u(k-1); x: y(k-1), y(k-2), u(k-2).
double law_threepoly_output(const double* in, const double* x, Params) {
    return ((((in[2] * in[0] - in[3] * in[1]) - in[4] * x[0]) - in[5] * x[1]) - in[6] * in[8]) - in[7] * x[2];
}

void law_threepoly_update(const double* in, double* x, Params) {
    x[1] = x[0];
    x[0] = in[1];
    x[2] = in[8];
}

extern const BlockDescriptor law_threepoly_block = laws::block({
    .name = "law_threepoly",
    .summary = "P u = r0 w - Q y with Q = q0 + q1 z^-1 + q2 z^-2, P = 1 + p1 z^-1 + p2 z^-2",
    .num_params = 1,
    .params = laws::kT0Only,
    .inputs = {9, laws::kThreePolyInputs},
    .num_states = 3,
    .output = law_threepoly_output,
    .update = law_threepoly_update,
});

} // namespace selftune
