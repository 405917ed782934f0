// ug2_fore: Ziegler–Nichols PID from the ultimate point of a second-order model, integral by forward rectangles.
#include "pid_rules.hpp"

namespace selftune {
extern const BlockDescriptor ug2_fore_block = ultimate_pid::block<2, ultimate_pid::rule_fore>({
    .name = "ug2_fore",
    .summary = "Ziegler-Nichols PID, integral by forward rectangles",
    .outputs = laws::kCoefLayout,
    .ports = PortForm::DimensionsInherited,
});
}
