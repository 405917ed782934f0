// The block shell compiled into every plug-in: answers the host's entry-point calls from a descriptor.
#pragma once

#include "descriptor.hpp"
#include "param_rules.hpp"
#include "selftune/sfunction.h"

namespace selftune::shell {

using selftune::kMaxParams;

// The per-step functions of one block (step.hpp), handed to the host at registration.
struct StepMethods {
    st_step_function design_outputs, law_outputs, law_update;
};

// Dispatches one call of the entry point to the stateless or stateful callbacks of `block`.
void dispatch(const BlockDescriptor& block, const StepMethods& methods, int nlhs, mxArray* plhs[], int nrhs,
              const mxArray* prhs[]);

} // namespace selftune::shell
