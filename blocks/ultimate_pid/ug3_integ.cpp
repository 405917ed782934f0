// ug3_integ: PI with the Ziegler–Nichols PID constants, integral by trapezoids; third-order model.
#include "pi_pd_rules.hpp"

namespace selftune {
extern const BlockDescriptor ug3_integ_block = ug::block<3, ug::rule_integ>(
    "ug3_integ", "PI with the Ziegler-Nichols PID constants, trapezoidal integral", ug::kError, PortForm::Width);
}
