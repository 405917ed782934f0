// The block shell compiled into every plug-in: answers the host's entry-point calls from a descriptor.
#pragma once

#include "descriptor.hpp"
#include "selftune/sfunction.h"

namespace selftune::shell {

using selftune::kMaxParams;

// Dispatches one call of the entry point to the stateless or stateful callbacks of `block`.
void dispatch(const BlockDescriptor& block, int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]);

// Checks the dialog parameters against the descriptor (present, finite where a count or a sample
// period is needed, counts within range). Writes a message naming the block, the parameter and the
// value into msg and returns false on the first failure.
bool check_params(const BlockDescriptor& block, const double* const* values, const size_t* counts,
                  char* msg, int size);

} // namespace selftune::shell
