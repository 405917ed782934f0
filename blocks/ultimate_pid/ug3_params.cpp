// ug3_params: the Ziegler–Nichols PID parameters KP, TI, TD themselves; third-order model.
#include "modified_rules.hpp"

namespace selftune {
extern const BlockDescriptor ug3_params_block = family_block(ultimate_pid::kFamily, {
    .name = "ug3_params",
    .summary = "Ziegler-Nichols PID parameters KP, TI, TD, not discretised",
    .inputs = ultimate_pid::kModel3,
    .outputs = laws::kParamsLayout,
    .ports = PortForm::Width,
    .design = ultimate_pid::design<3, ultimate_pid::rule_params>,
});
}
