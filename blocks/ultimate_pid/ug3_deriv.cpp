// ug3_deriv: PD (0.4 Ku, 0.05 Tu) with the derivative on the process output; third-order model.
#include "pi_pd_rules.hpp"

namespace selftune {
extern const BlockDescriptor ug3_deriv_block = family_block(ultimate_pid::kFamily, {
    .name = "ug3_deriv",
    .summary = "PD, 0.4*Ku and 0.05*Tu, derivative on the process output",
    .inputs = ultimate_pid::kModel3,
    .outputs = laws::kThreePolyLayout,
    .ports = PortForm::Width,
    .design = ultimate_pid::design<3, ultimate_pid::rule_deriv>,
});
}
