// ug2_deriv: PD (0.4 Ku, 0.05 Tu) with the derivative on the process output; second-order model.
#include "pi_pd_rules.hpp"

namespace selftune {
extern const BlockDescriptor ug2_deriv_block = ultimate_pid::block<2, ultimate_pid::rule_deriv>({
    .name = "ug2_deriv",
    .summary = "PD, 0.4*Ku and 0.05*Tu, derivative on the process output",
    .outputs = laws::kThreePolyLayout,
    .ports = PortForm::Width,
});
}
