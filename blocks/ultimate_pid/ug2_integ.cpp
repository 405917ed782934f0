// ug2_integ: PI with the Ziegler–Nichols PID constants, integral by trapezoids; second-order model.
#include "pi_pd_rules.hpp"

namespace selftune {
extern const BlockDescriptor ug2_integ_block = ultimate_pid::block<2, ultimate_pid::rule_integ>({
    .name = "ug2_integ",
    .summary = "PI with the Ziegler-Nichols PID constants, trapezoidal integral",
    .outputs = laws::kCoefLayout,
    .ports = PortForm::DimensionsInherited,
});
}
