// The block shell compiled into every plug-in: answers the host's entry-point calls from a descriptor.
#pragma once

#include "descriptor.hpp"
#include "param_rules.hpp"
#include "selftune/sfunction.h"

namespace selftune::shell {

using selftune::kMaxParams;

// Dispatches one call of the entry point to the stateless or stateful callbacks of `block`.
void dispatch(const BlockDescriptor& block, int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]);

} // namespace selftune::shell
