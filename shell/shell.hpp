// The block shell compiled into every plug-in: answers the host's entry-point calls from a descriptor.
#pragma once

#include "descriptor.hpp"
#include "selftune/sfunction.h"

namespace selftune::shell {

using selftune::kMaxParams;

// The per-step methods of one block (step.hpp), handed to the host at registration.
struct StepMethods {
    st_step_method design_outputs, law_outputs, law_update;
};

// Dispatches one call of the entry point to the stateless or stateful callbacks of `block`.
void dispatch(const BlockDescriptor& block, const StepMethods& methods, int nlhs, mxArray* plhs[], int nrhs,
              const mxArray* prhs[]);

// Checks the dialog parameters against the descriptor (present, finite where a count or a sample
// period is needed, counts within range). Writes a message naming the block, the parameter and the
// value into msg and returns false on the first failure.
bool check_params(const BlockDescriptor& block, const double* const* values, const size_t* counts,
                  char* msg, int size);

} // namespace selftune::shell
