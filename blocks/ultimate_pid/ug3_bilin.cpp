// ug3_bilin: Ziegler–Nichols PID from the ultimate point of a third-order model, integral by trapezoids.
#include "pid_rules.hpp"

namespace selftune {
extern const BlockDescriptor ug3_bilin_block = ultimate_pid::block<3, ultimate_pid::rule_bilin>({
    .name = "ug3_bilin",
    .summary = "Ziegler-Nichols PID, integral by trapezoids",
    .outputs = laws::kCoefLayout,
    .ports = PortForm::Width,
});
}
