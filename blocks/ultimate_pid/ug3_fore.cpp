// ug3_fore: Ziegler–Nichols PID from the ultimate point of a third-order model, integral by forward rectangles.
#include "pid_rules.hpp"

namespace selftune {
extern const BlockDescriptor ug3_fore_block = family_block(ultimate_pid::kFamily, {
    .name = "ug3_fore",
    .summary = "Ziegler-Nichols PID, integral by forward rectangles",
    .inputs = ultimate_pid::kModel3,
    .outputs = laws::kCoefLayout,
    .ports = PortForm::Width,
    .design = ultimate_pid::design<3, ultimate_pid::rule_fore>,
});
}
