// ug2_integ: PI with the Ziegler–Nichols PID constants, integral by trapezoids; second-order model.
#include "pi_pd_rules.hpp"

namespace selftune {
extern const BlockDescriptor ug2_integ_block = ug::block<2, ug::rule_integ>(
    "ug2_integ", "PI with the Ziegler-Nichols PID constants, trapezoidal integral", ug::kError, PortForm::DimensionsInherited);
}
