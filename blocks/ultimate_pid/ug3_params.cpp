// ug3_params: the Ziegler–Nichols PID parameters KP, TI, TD themselves; third-order model.
#include "modified_rules.hpp"

namespace selftune {
extern const BlockDescriptor ug3_params_block = ultimate_pid::block<3, ultimate_pid::rule_params>({
    .name = "ug3_params",
    .summary = "Ziegler-Nichols PID parameters KP, TI, TD, not discretised",
    .outputs = laws::kParamsLayout,
    .ports = PortForm::Width,
});
}
