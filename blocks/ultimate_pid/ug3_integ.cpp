// ug3_integ: PI with the Ziegler–Nichols PID constants, integral by trapezoids; third-order model.
#include "pi_pd_rules.hpp"

namespace selftune {
extern const BlockDescriptor ug3_integ_block = family_block(ultimate_pid::kFamily, {
    .name = "ug3_integ",
    .summary = "PI with the Ziegler-Nichols PID constants, trapezoidal integral",
    .inputs = ultimate_pid::kModel3,
    .outputs = laws::kCoefLayout,
    .ports = PortForm::Width,
    .design = ultimate_pid::design<3, ultimate_pid::rule_integ>,
});
}
