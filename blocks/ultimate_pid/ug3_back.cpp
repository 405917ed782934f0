// ug3_back: Ziegler–Nichols PID from the ultimate point of a third-order model, integral by backward rectangles.
#include "pid_rules.hpp"

namespace selftune {
extern const BlockDescriptor ug3_back_block = family_block(ultimate_pid::kFamily, {
    .name = "ug3_back",
    .summary = "Ziegler-Nichols PID, integral by backward rectangles",
    .inputs = ultimate_pid::kModel3,
    .outputs = laws::kCoefLayout,
    .ports = PortForm::Width,
    .design = ultimate_pid::design<3, ultimate_pid::rule_back>,
});
}
