// ug2_params: the Ziegler–Nichols PID parameters KP, TI, TD themselves; second-order model.
#include "modified_rules.hpp"

namespace selftune {
extern const BlockDescriptor ug2_params_block = ug::block<2, ug::rule_params>(
    "ug2_params", "Ziegler-Nichols PID parameters KP, TI, TD, not discretised", ug::kParameter, PortForm::Width);
}
