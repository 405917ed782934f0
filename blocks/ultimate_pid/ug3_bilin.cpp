// ug3_bilin: Ziegler–Nichols PID from the ultimate point of a third-order model, integral by trapezoids.
#include "pid_rules.hpp"

namespace selftune {
extern const BlockDescriptor ug3_bilin_block = family_block(ultimate_pid::kFamily, {
    .name = "ug3_bilin",
    .summary = "Ziegler-Nichols PID, integral by trapezoids",
    .inputs = ultimate_pid::kModel3,
    .outputs = laws::kCoefLayout,
    .ports = PortForm::Width,
    .design = ultimate_pid::design<3, ultimate_pid::rule_bilin>,
});
}
