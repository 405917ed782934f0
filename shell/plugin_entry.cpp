// The one exported symbol of a plug-in: forwards every host call to the shell with this block's descriptor.
#include "step.hpp"

#ifndef SELFTUNE_BLOCK_DESCRIPTOR
#error "SELFTUNE_BLOCK_DESCRIPTOR must name the block's descriptor"
#endif

namespace selftune {
extern const BlockDescriptor SELFTUNE_BLOCK_DESCRIPTOR;
}

extern "C" ST_EXPORT void mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
    static constexpr selftune::shell::StepMethods methods =
        selftune::shell::step_methods<selftune::SELFTUNE_BLOCK_DESCRIPTOR>();
    selftune::shell::dispatch(selftune::SELFTUNE_BLOCK_DESCRIPTOR, methods, nlhs, plhs, nrhs, prhs);
}
