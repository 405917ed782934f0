// ug2_params: the Ziegler–Nichols PID parameters KP, TI, TD themselves; second-order model.
#include "modified_rules.hpp"

namespace selftune {
extern const BlockDescriptor ug2_params_block = family_block(ultimate_pid::kFamily, {
    .name = "ug2_params",
    .summary = "Ziegler-Nichols PID parameters KP, TI, TD, not discretised",
    .inputs = ultimate_pid::kModel2,
    .outputs = laws::kParamsLayout,
    .ports = PortForm::Width,
    .design = ultimate_pid::design<2, ultimate_pid::rule_params>,
});
}
