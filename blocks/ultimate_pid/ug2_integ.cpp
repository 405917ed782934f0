// ug2_integ: PI with the Ziegler–Nichols PID constants, integral by trapezoids; second-order model.
#include "pi_pd_rules.hpp"

namespace selftune {
extern const BlockDescriptor ug2_integ_block = family_block(ultimate_pid::kFamily, {
    .name = "ug2_integ",
    .summary = "PI with the Ziegler-Nichols PID constants, trapezoidal integral",
    .inputs = ultimate_pid::kModel2,
    .outputs = laws::kCoefLayout,
    .ports = PortForm::DimensionsInherited,
    .design = ultimate_pid::design<2, ultimate_pid::rule_integ>,
});
}
