// ug2_back: Ziegler–Nichols PID from the ultimate point of a second-order model, integral by backward rectangles.
#include "pid_rules.hpp"

namespace selftune {
extern const BlockDescriptor ug2_back_block = family_block(ultimate_pid::kFamily, {
    .name = "ug2_back",
    .summary = "Ziegler-Nichols PID, integral by backward rectangles",
    .inputs = ultimate_pid::kModel2,
    .outputs = laws::kCoefLayout,
    .ports = PortForm::DimensionsInherited,
    .design = ultimate_pid::design<2, ultimate_pid::rule_back>,
});
}
