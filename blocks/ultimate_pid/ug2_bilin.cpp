// ug2_bilin: Ziegler–Nichols PID from the ultimate point of a second-order model, integral by trapezoids.
#include "pid_rules.hpp"

namespace selftune {
extern const BlockDescriptor ug2_bilin_block = ultimate_pid::block<2, ultimate_pid::rule_bilin>({
    .name = "ug2_bilin",
    .summary = "Ziegler-Nichols PID, integral by trapezoids",
    .outputs = laws::kCoefLayout,
    .ports = PortForm::DimensionsInherited,
});
}
