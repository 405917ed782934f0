// ug3_deriv: PD (0.4 Ku, 0.05 Tu) with the derivative on the process output; third-order model.
#include "pi_pd_rules.hpp"

namespace selftune {
extern const BlockDescriptor ug3_deriv_block = ug::block<3, ug::rule_deriv>(
    "ug3_deriv", "PD, 0.4*Ku and 0.05*Tu, derivative on the process output", ug::kSetpoint, PortForm::Width);
}
