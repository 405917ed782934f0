// ug2_back: Ziegler–Nichols PID from the ultimate point of a second-order model, integral by backward rectangles.
#include "pid_rules.hpp"

namespace selftune {
extern const BlockDescriptor ug2_back_block = ultimate_pid::block<2, ultimate_pid::rule_back>({
    .name = "ug2_back",
    .summary = "Ziegler-Nichols PID, integral by backward rectangles",
    .outputs = laws::kCoefLayout,
    .ports = PortForm::DimensionsInherited,
});
}
