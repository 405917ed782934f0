// ug2_params: the Ziegler–Nichols PID parameters KP, TI, TD themselves; second-order model.
#include "modified_rules.hpp"

namespace selftune {
extern const BlockDescriptor ug2_params_block = ultimate_pid::block<2, ultimate_pid::rule_params>({
    .name = "ug2_params",
    .summary = "Ziegler-Nichols PID parameters KP, TI, TD, not discretised",
    .outputs = laws::kParamsLayout,
    .ports = PortForm::Width,
});
}
