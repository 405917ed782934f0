// ug3_params: the Ziegler–Nichols PID parameters KP, TI, TD themselves; third-order model.
#include "modified_rules.hpp"

namespace selftune {
extern const BlockDescriptor ug3_params_block = ug::block<3, ug::rule_params>(
    "ug3_params", "Ziegler-Nichols PID parameters KP, TI, TD, not discretised", ug::kParameter, PortForm::Width);
}
