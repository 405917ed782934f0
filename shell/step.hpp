// The per-step path of the shell: outputs and update of one block, instantiated for its descriptor in the
// plug-in, so that the block's design or law functions are called directly.
#pragma once

#include "shell.hpp"

namespace selftune::shell {

// The first element of each dialog parameter, read through the host at every call from the per-step
// view: sizing guaranteed the count and that none is empty, so each is one mxGetPr and one load.
struct StepParams {
    double v[kMaxParams];
    StepParams(const BlockDescriptor& b, const StStepView* view) {
        const int n = b.num_params < kMaxParams ? b.num_params : kMaxParams;
        for (int i = 0; i < n; ++i) v[i] = mxGetPr(view->params[i])[0];
    }
};

// mdlOutputs: called at every sample hit, possibly twice without an update between; writes every output
// element and changes no state.
template <const BlockDescriptor& B>
void design_outputs(SimStruct*, const StStepView* view, const void*) {
    B.design(view->input, view->output, StepParams(B, view).v);
}
template <const BlockDescriptor& B>
void law_outputs(SimStruct*, const StStepView* view, const void*) {
    view->output[0] = B.law_output(view->input, view->states, StepParams(B, view).v);
}
// mdlUpdate: called at every sample hit after the outputs, with the same inputs.
template <const BlockDescriptor& B>
void law_update(SimStruct*, const StStepView* view, const void*) {
    B.law_update(view->input, view->states, StepParams(B, view).v);
}

template <const BlockDescriptor& B>
constexpr StepMethods step_methods() {
    return {&design_outputs<B>, &law_outputs<B>, &law_update<B>};
}

} // namespace selftune::shell
