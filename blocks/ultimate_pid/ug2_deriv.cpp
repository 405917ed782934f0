// ug2_deriv: PD (0.4 Ku, 0.05 Tu) with the derivative on the process output; second-order model.
#include "pi_pd_rules.hpp"

namespace selftune {
extern const BlockDescriptor ug2_deriv_block = family_block(ultimate_pid::kFamily, {
    .name = "ug2_deriv",
    .summary = "PD, 0.4*Ku and 0.05*Tu, derivative on the process output",
    .inputs = ultimate_pid::kModel2,
    .outputs = laws::kThreePolyLayout,
    .ports = PortForm::Width,
    .design = ultimate_pid::design<2, ultimate_pid::rule_deriv>,
});
}
