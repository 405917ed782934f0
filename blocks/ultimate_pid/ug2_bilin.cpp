// ug2_bilin: Ziegler–Nichols PID from the ultimate point of a second-order model, integral by trapezoids.
#include "pid_rules.hpp"

namespace selftune {
extern const BlockDescriptor ug2_bilin_block = family_block(ultimate_pid::kFamily, {
    .name = "ug2_bilin",
    .summary = "Ziegler-Nichols PID, integral by trapezoids",
    .inputs = ultimate_pid::kModel2,
    .outputs = laws::kCoefLayout,
    .ports = PortForm::DimensionsInherited,
    .design = ultimate_pid::design<2, ultimate_pid::rule_bilin>,
});
}
